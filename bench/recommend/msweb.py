"""Reading the anonymous-msweb visits (`A,id,...,"title",...` areas, `C,...` a new user, `V,area,1` a visit)."""
import gzip

import numpy as np


def read_msweb(path):
    """(user of every visit, area column of every visit, title of every area column), the users numbered
    from 0 in file order and the visited areas numbered from 0 in id order (both int32)."""
    titles, users, areas = {}, [], []
    user = -1
    with gzip.open(path, "rt", encoding="latin-1") as f:
        for line in f:
            if line.startswith("A,"):
                parts = line.rstrip("\n").split(",")
                titles[int(parts[1])] = parts[3].strip('"')
            elif line.startswith("C,"):
                user += 1
            elif line.startswith("V,"):
                users.append(user)
                areas.append(int(line.split(",")[1]))
    area_ids, cols = np.unique(areas, return_inverse=True)
    return np.array(users, np.int32), cols.astype(np.int32), [titles.get(int(a), str(a)) for a in area_ids]
