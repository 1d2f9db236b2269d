#include "runtime/guard.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/errors.hpp"

namespace tolvex {
namespace {

// The numbers after the keys of the lines of a small text file ("MemAvailable:   123 kB"), each
// times `unit`, in one pass; a key that is missing leaves its value alone. The number of keys found.
std::size_t read_keys(const char* path, std::initializer_list<const char*> keys, std::size_t unit, std::size_t* out) {
  std::FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  char line[512];
  std::size_t found = 0;
  while (found < keys.size() && std::fgets(line, sizeof line, f)) {
    std::size_t i = 0;
    for (const char* key : keys) {
      const std::size_t klen = std::strlen(key);
      if (std::strncmp(line, key, klen) == 0) {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(line + klen, &end, 10);
        if (end != line + klen && !__builtin_mul_overflow(static_cast<std::size_t>(v), unit, &out[i])) ++found;
        break;
      }
      ++i;
    }
  }
  std::fclose(f);
  return found;
}

bool read_keyed(const char* path, const char* key, std::size_t unit, std::size_t& out) {
  return read_keys(path, {key}, unit, &out) == 1;
}

// The number a cgroup file holds ("max" and anything unreadable are no limit).
bool read_number(const std::string& path, std::size_t& out) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  char buf[64] = {};
  const bool got = std::fgets(buf, sizeof buf, f) != nullptr;
  std::fclose(f);
  if (!got || buf[0] < '0' || buf[0] > '9') return false;
  out = static_cast<std::size_t>(std::strtoull(buf, nullptr, 10));
  return true;
}

struct CgroupMount {
  bool found = false;
  std::string root;   // the mount's root within the hierarchy
  std::string point;  // where it is mounted
};

// The cgroup2 mount (v2) or the cgroup mount carrying the memory controller (v1).
CgroupMount find_mount(bool v2) {
  CgroupMount out;
  std::FILE* f = std::fopen("/proc/self/mountinfo", "r");
  if (!f) return out;
  char line[4096];
  while (!out.found && std::fgets(line, sizeof line, f)) {
    // id parent major:minor root mount-point options [optional fields] - fstype source super-options
    char root[1024], point[1024];
    if (std::sscanf(line, "%*s %*s %*s %1023s %1023s", root, point) != 2) continue;
    const char* sep = std::strstr(line, " - ");
    if (!sep) continue;
    char fstype[64], source[256], super[1024] = {};
    if (std::sscanf(sep + 3, "%63s %255s %1023s", fstype, source, super) < 2) continue;
    if (v2) {
      out.found = std::strcmp(fstype, "cgroup2") == 0;
    } else if (std::strcmp(fstype, "cgroup") == 0) {
      // the super options list the controllers: "rw,memory"
      const std::string opts = std::string(",") + super + ",";
      out.found = opts.find(",memory,") != std::string::npos;
    }
    if (out.found) {
      out.root = root;
      out.point = point;
    }
  }
  std::fclose(f);
  return out;
}

// The mounts are looked up once (the mount table is long; a reading must cost little), and kept for
// the life of the process.
const CgroupMount& mount_of(bool v2) {
  static std::atomic<const CgroupMount*> cache[2];
  std::atomic<const CgroupMount*>& slot = cache[v2 ? 1 : 0];
  const CgroupMount* m = slot.load(std::memory_order_acquire);
  if (!m) {
    const auto* fresh = new CgroupMount(find_mount(v2));
    if (slot.compare_exchange_strong(m, fresh, std::memory_order_acq_rel)) m = fresh;
    else delete fresh;
  }
  return *m;
}

// The process's cgroup paths, v2 and v1 memory, from one reading of /proc/self/cgroup (read each
// time: a process can be moved).
struct CgroupPaths {
  std::string v2, v1;
  bool have_v2 = false, have_v1 = false;
};

CgroupPaths own_cgroups() {
  CgroupPaths out;
  std::FILE* f = std::fopen("/proc/self/cgroup", "r");
  if (!f) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    // hierarchy-id:controllers:path
    char* a = std::strchr(line, ':');
    char* b = a ? std::strchr(a + 1, ':') : nullptr;
    if (!b) continue;
    const std::string controllers(a + 1, b);
    std::string path(b + 1);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    if (std::strncmp(line, "0:", 2) == 0 && controllers.empty()) {
      out.v2 = std::move(path);
      out.have_v2 = true;
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      out.v1 = std::move(path);
      out.have_v1 = true;
    }
  }
  std::fclose(f);
  return out;
}

// The memory a cgroup's usage holds that the kernel can reclaim before it kills: file pages that are
// neither mapped, dirty nor being written back (shared memory and tmpfs are not file pages there).
std::size_t reclaimable(const std::string& dir, bool v2) {
  std::size_t v[5] = {};
  const std::string stat = dir + "/memory.stat";
  if (v2) {
    read_keys(stat.c_str(), {"active_file ", "inactive_file ", "file_mapped ", "file_dirty ", "file_writeback "}, 1, v);
  } else {
    read_keys(stat.c_str(),
              {"total_active_file ", "total_inactive_file ", "total_mapped_file ", "total_dirty ", "total_writeback "}, 1,
              v);
  }
  const std::size_t file = v[0] + v[1], pinned = v[2] + v[3] + v[4];
  return file > pinned ? file - pinned : 0;
}

// The smallest limit less usage along the process's own cgroup and its ancestors, for the v2
// hierarchy or the v1 memory hierarchy, into `best` where it is smaller. Usage counts the page cache,
// of which the kernel reclaims what is not mapped or dirty before it kills: that part is left out. A
// level whose limit is not below the machine's memory is not read further.
void cgroup_room(bool v2, std::string path, std::size_t machine, MemoryRoom& best) {
  const CgroupMount& m = mount_of(v2);
  if (!m.found) return;
  // the path relative to the mount's root (inside a cgroup namespace both are "/")
  if (m.root != "/" && path.compare(0, m.root.size(), m.root) == 0) path.erase(0, m.root.size());
  if (path.empty() || path[0] != '/') path = std::string("/") + path;
  const char* limit_file = v2 ? "/memory.max" : "/memory.limit_in_bytes";
  const char* usage_file = v2 ? "/memory.current" : "/memory.usage_in_bytes";
  for (;;) {
    const std::string dir = m.point + (path == "/" ? "" : path);
    std::size_t limit = 0, usage = 0;
    if (read_number(dir + limit_file, limit) && limit < machine && read_number(dir + usage_file, usage)) {
      usage -= std::min(usage, reclaimable(dir, v2));
      const std::size_t room = limit > usage ? limit - usage : 0;
      if (room < best.room) best = {room, limit};
    }
    if (path == "/") break;
    const std::size_t slash = path.rfind('/');
    path.erase(slash == 0 ? 1 : slash);
  }
}

// A resource limit less what is already in use (`status_key` of /proc/self/status, in kB).
std::size_t rlimit_room(int resource, const char* status_key) {
  rlimit rl{};
  if (getrlimit(resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  std::size_t used = 0;
  if (!read_keyed("/proc/self/status", status_key, 1024, used)) used = 0;
  const auto limit = static_cast<std::size_t>(rl.rlim_cur);
  return limit > used ? limit - used : 0;
}

// The machine's available memory (MemAvailable, else the free pages) and its size.
MemoryRoom physical_room() {
  std::size_t v[2] = {SIZE_MAX, SIZE_MAX};
  if (read_keys("/proc/meminfo", {"MemAvailable:", "MemTotal:"}, 1024, v) == 2) return {v[0], v[1]};
  const long pages = sysconf(_SC_AVPHYS_PAGES), all = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return {};
  MemoryRoom r;
  if (__builtin_mul_overflow(static_cast<std::size_t>(pages), static_cast<std::size_t>(page), &r.room)) return {};
  if (all <= 0 || __builtin_mul_overflow(static_cast<std::size_t>(all), static_cast<std::size_t>(page), &r.limit))
    r.limit = SIZE_MAX;
  return r;
}

// Requests below this size are not looked up: reading the limits costs more than such an allocation,
// and one that fails still raises MemoryError.
constexpr std::size_t kSmallRequest = std::size_t{8} << 20;

}  // namespace

MemoryRoom resident_memory() {
  MemoryRoom best = physical_room();
  const std::size_t machine = best.limit;
  CgroupPaths own = own_cgroups();
  if (own.have_v2) cgroup_room(true, std::move(own.v2), machine, best);
  if (own.have_v1) cgroup_room(false, std::move(own.v1), machine, best);
  return best;
}

std::size_t resident_memory_room() { return resident_memory().room; }

std::size_t available_memory_bytes() {
  std::size_t room = resident_memory_room();
  room = std::min(room, rlimit_room(RLIMIT_AS, "VmSize:"));
  room = std::min(room, rlimit_room(RLIMIT_DATA, "VmData:"));
  return room;
}

void ensure_memory(std::size_t bytes, std::string_view what) {
  if (bytes > static_cast<std::size_t>(INT64_MAX)) panic_capacity_overflow();
  if (bytes < kSmallRequest) return;
  const std::size_t avail = available_memory_bytes();
  if (bytes > avail)
    raise(ErrKind::Memory, str_cat("cannot hold the ", what, ": it needs ", bytes, " bytes but only ", avail,
                                   " are available"));
}

void ensure_fits(std::size_t count, std::size_t elem_bytes, std::string_view what) {
  ensure_memory(checked_mul(count, elem_bytes), what);
}

MemoryNeed& MemoryNeed::add(std::size_t count, std::size_t elem_bytes) {
  bytes_ = checked_add(bytes_, checked_mul(count, elem_bytes));
  return *this;
}

void MemoryNeed::ensure(std::string_view what) const { ensure_memory(bytes_, what); }

std::size_t ResultBudget::limit() const {
  if (!known_) {
    limit_ = available_memory_bytes();
    known_ = true;
  }
  return limit_;
}

std::size_t ResultBudget::left() const {
  const std::size_t lim = limit();
  return lim > used_ ? lim - used_ : 0;
}

void ResultBudget::refuse() const {
  raise(ErrKind::Memory, str_cat("cannot hold the result: it needs more than the ", limit(),
                                 " bytes that were available"));
}

void ResultBudget::charge_checked(std::size_t bytes) {
  if (bytes > left()) refuse();
  used_ += bytes;
}

}  // namespace tolvex
