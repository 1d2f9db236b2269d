#include "runtime/guard.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/errors.hpp"

namespace tolvex {
namespace {

// The first number after `key` in a line of a small text file ("MemAvailable:   123 kB"), times
// `unit`; false when the file or the key is missing.
bool read_keyed(const char* path, const char* key, std::size_t unit, std::size_t& out) {
  std::FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char line[512];
  const std::size_t klen = std::strlen(key);
  bool found = false;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, klen) != 0) continue;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(line + klen, &end, 10);
    if (end == line + klen) break;
    found = !__builtin_mul_overflow(static_cast<std::size_t>(v), unit, &out);
    break;
  }
  std::fclose(f);
  return found;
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
  std::string root;   // the mount's root within the hierarchy
  std::string point;  // where it is mounted
};

// The cgroup2 mount (v2) or the cgroup mount carrying the memory controller (v1).
bool find_mount(bool v2, CgroupMount& out) {
  std::FILE* f = std::fopen("/proc/self/mountinfo", "r");
  if (!f) return false;
  char line[4096];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f)) {
    // id parent major:minor root mount-point options [optional fields] - fstype source super-options
    char root[1024], point[1024];
    if (std::sscanf(line, "%*s %*s %*s %1023s %1023s", root, point) != 2) continue;
    const char* sep = std::strstr(line, " - ");
    if (!sep) continue;
    char fstype[64], source[256], super[1024] = {};
    if (std::sscanf(sep + 3, "%63s %255s %1023s", fstype, source, super) < 2) continue;
    if (v2) {
      found = std::strcmp(fstype, "cgroup2") == 0;
    } else if (std::strcmp(fstype, "cgroup") == 0) {
      // the super options list the controllers: "rw,memory"
      std::string opts = std::string(",") + super + ",";
      found = opts.find(",memory,") != std::string::npos;
    }
    if (found) out = {root, point};
  }
  std::fclose(f);
  return found;
}

// The smallest limit less usage along the process's own cgroup and its ancestors, for the v2
// hierarchy or the v1 memory hierarchy. Usage counts the page cache, of which the inactive part can
// be reclaimed: it is left out, as the memory controller's own reclaim would free it first.
std::size_t cgroup_room(bool v2) {
  std::FILE* f = std::fopen("/proc/self/cgroup", "r");
  if (!f) return SIZE_MAX;
  char line[4096];
  std::string path;
  bool have = false;
  while (!have && std::fgets(line, sizeof line, f)) {
    // hierarchy-id:controllers:path
    char* a = std::strchr(line, ':');
    char* b = a ? std::strchr(a + 1, ':') : nullptr;
    if (!b) continue;
    std::string controllers(a + 1, b);
    if (v2 ? (std::strncmp(line, "0:", 2) == 0 && controllers.empty())
           : ("," + controllers + ",").find(",memory,") != std::string::npos) {
      path.assign(b + 1);
      while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
      have = true;
    }
  }
  std::fclose(f);
  CgroupMount m;
  if (!have || !find_mount(v2, m)) return SIZE_MAX;
  // the path relative to the mount's root (inside a cgroup namespace both are "/")
  if (m.root != "/" && path.compare(0, m.root.size(), m.root) == 0) path.erase(0, m.root.size());
  if (path.empty() || path[0] != '/') path = std::string("/") + path;
  const char* limit_file = v2 ? "/memory.max" : "/memory.limit_in_bytes";
  const char* usage_file = v2 ? "/memory.current" : "/memory.usage_in_bytes";
  const char* inactive_key = v2 ? "inactive_file " : "total_inactive_file ";
  std::size_t room = SIZE_MAX;
  for (;;) {
    const std::string dir = m.point + (path == "/" ? "" : path);
    std::size_t limit = 0, usage = 0;
    if (read_number(dir + limit_file, limit) && read_number(dir + usage_file, usage)) {
      std::size_t inactive = 0;
      if (read_keyed((dir + "/memory.stat").c_str(), inactive_key, 1, inactive)) usage -= std::min(usage, inactive);
      room = std::min(room, limit > usage ? limit - usage : 0);
    }
    if (path == "/") break;
    const std::size_t slash = path.rfind('/');
    path.erase(slash == 0 ? 1 : slash);
  }
  return room;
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

std::size_t physical_room() {
  std::size_t avail = 0;
  if (read_keyed("/proc/meminfo", "MemAvailable:", 1024, avail)) return avail;
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return SIZE_MAX;
  std::size_t total;
  if (__builtin_mul_overflow(static_cast<std::size_t>(pages), static_cast<std::size_t>(page), &total)) return SIZE_MAX;
  return total;
}

// Requests below this size are not looked up: reading the limits costs more than such an allocation,
// and one that fails still raises MemoryError.
constexpr std::size_t kSmallRequest = std::size_t{8} << 20;

}  // namespace

std::size_t resident_memory_room() {
  std::size_t room = physical_room();
  room = std::min(room, cgroup_room(true));
  return std::min(room, cgroup_room(false));
}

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
