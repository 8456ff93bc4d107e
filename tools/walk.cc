// What is at a path, and walking trees, for the nordaio tool (see tool.h).
//
// The library descends into subdirectories on the disk, the SDK tokens and
// PKCS#11 tokens; it does not on iButton and eToken R2, whose listings
// name only the entries of one directory. The tool walks those two itself,
// one directory at a time. An iButton lists a subdirectory X as "X.127"
// (its extension marks directories) and takes it back only as "X": the
// tool shows it as the directory X and maps "X.127" that a user writes
// back to X. A name with a '.' of its own ("X.1") also reads as a file (X
// with extension 1): the directory of that name is written "X.1/", which
// names only the directory.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "include/nordaio.h"
#include "platform/tool_os.h"
#include "tools/tool.h"

namespace nordaio_tool {
namespace {

constexpr char kDirExt[] = ".127";

bool IsSep(char c) { return c == '/' || c == '\\'; }

bool EndsWithDirExt(const std::string &name) {
  return name.size() > 4 && name.compare(name.size() - 4, 4, kDirExt) == 0;
}

// The path of the iButton directory `name` (shown without ".127") in `dir`.
std::string IbuttonDir(const std::string &dir, const std::string &name) {
  std::string path = Join(dir, name);
  return name.find('.') != std::string::npos ? path + "/" : path;
}

}  // namespace

// ---- Queries ------------------------------------------------------------------------

int Ask(int (*query)(const char *), const std::string &path) {
  ClearErrors();
  int r = query(path.c_str());
  std::string queue;
  int last_error = 0;
  TakeQueue(&queue, &last_error);
  NoteQueue(queue, last_error);
  return r;
}

Type TypeOf(const std::string &path) {
  if (PinRefused()) return Type::kUnknown;
  if (Ask(CADB_is_dir, path) == 1) return Type::kDir;
  if (PinRefused()) return Type::kUnknown;
  if (Ask(CADB_file_exists, path) == 1) return Type::kFile;
  if (PinRefused()) return Type::kUnknown;
  return Type::kAbsent;
}

long long SizeOf(const std::string &path) {
  if (PinRefused()) return -1;
  return Ask(CADB_file_size, path);
}

std::string UserPath(const std::string &path) {
  if (KindOf(path) != Kind::kIbutton) return path;
  // Every name that ends in ".127" is the directory of that name.
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(start, end - start);
    bool dir = EndsWithDirExt(name) && name.find(':') == std::string::npos;
    if (dir) name.resize(name.size() - 4);
    out += name;
    // The last name with a '.' of its own: the separator keeps it a directory.
    if (dir && end == path.size() && name.find('.') != std::string::npos) out += '/';
    if (end < path.size()) out += path[end];
    start = end + 1;
  }
  return out;
}

std::string Join(const std::string &dir, const std::string &name) {
  if (!dir.empty() && (IsSep(dir.back()) || dir.back() == ':')) return dir + name;
  return dir + "/" + name;
}

std::string Basename(const std::string &path) {
  size_t end = path.size();
  while (end > 0 && IsSep(path[end - 1])) --end;
  size_t start = end;
  while (start > 0 && !IsSep(path[start - 1]) && path[start - 1] != ':') --start;
  return path.substr(start, end - start);
}

// ---- Listings -----------------------------------------------------------------------

namespace {

struct Listing {
  std::vector<std::string> paths;
  Progress *progress = nullptr;
  size_t *count = nullptr;
  bool out_of_memory = false;
  bool interrupted = false;
};

int NORDAIO_CALL Collect(const char *path, void *user) {
  Listing *l = static_cast<Listing *>(user);
  if (tool_os::InterruptSignal() != 0) {
    l->interrupted = true;
    return 0;
  }
  try {
    l->paths.emplace_back(path);
  } catch (...) {
    l->out_of_memory = true;
    return 0;
  }
  if (l->progress != nullptr && l->count != nullptr) l->progress->Tick(static_cast<long>(++*l->count));
  return 1;
}

// One call of the library's listing; false (reported) on failure.
bool ListOnce(const std::string &path, int flags, Progress *progress, size_t *count, std::vector<std::string> *out,
              int *status) {
  Listing l;
  l.progress = progress;
  l.count = count;
  ClearErrors();
  int r = CADB_by_dir(path.c_str(), flags, Collect, &l);
  out->swap(l.paths);
  if (l.interrupted) {
    ClearErrors();
    *status = kExitFailure;
    return false;
  }
  if (l.out_of_memory) {
    ClearErrors();
    *status = Fail("list", path, "out of memory");
    return false;
  }
  if (!r) {
    std::string queue;
    int last_error = 0;
    TakeQueue(&queue, &last_error);
    std::string why;
    if (!NoteQueue(queue, last_error)) {
      // The library files no reason for a path that is not there.
      Type t = TypeOf(path);
      why = t == Type::kAbsent ? WhyAbsent(path, false) : "not every entry could be listed";
      ClearErrors();
    }
    *status = FailQueued(queue, last_error, "list", path, why);
    return false;
  }
  return true;
}

// The part of a listed path below the walked directory, with '/'; empty
// when the library named it otherwise.
std::string Below(const std::string &base, const std::string &entry) {
  std::string b = SlashPath(base), e = SlashPath(entry);
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  if (e.size() <= b.size() + 1) return std::string();
  for (size_t i = 0; i < b.size(); ++i) {
    if (tolower(static_cast<unsigned char>(b[i])) != tolower(static_cast<unsigned char>(e[i]))) return std::string();
  }
  if (b.back() == '/' || b.back() == ':') return e.substr(b.size());
  if (e[b.size()] != '/') return std::string();
  return e.substr(b.size() + 1);
}

class TreeWalk {
 public:
  TreeWalk(bool recursive, bool with_dirs, std::vector<Found> *out, Progress *progress)
      : recursive_(recursive), with_dirs_(with_dirs), out_(out), progress_(progress) {}

  // Walks the directory `dir` (a path the library takes), whose entries
  // are shown below `rel` ("" or "a/b/").
  bool Level(const std::string &dir, const std::string &rel, int *status) {
    std::vector<std::string> entries;
    if (!ListOnce(dir, CADB_DIR_WITH_DIRS, progress_, &count_, &entries, status)) return false;
    bool ibutton = KindOf(dir) == Kind::kIbutton;
    // An iButton may hold a file X and a directory X.127; shown alike, they
    // could not be told apart.
    std::vector<std::string> files, dirs;
    bool complete = true;
    for (const std::string &e : entries) {
      if (tool_os::InterruptSignal() != 0 || PinRefused()) return false;
      std::string name = Basename(e);
      Found f;
      if (ibutton) {
        f.dir = EndsWithDirExt(name);
        if (f.dir) name.resize(name.size() - 4);
      } else {
        Type t = TypeOf(e);
        if (t == Type::kUnknown || t == Type::kAbsent) {
          if (PinRefused()) return false;
          *status = Fail("list", e, t == Type::kAbsent ? "it went away while it was listed" : "");
          complete = false;
          continue;
        }
        f.dir = t == Type::kDir;
      }
      f.dir_known = true;
      f.path = !ibutton ? e : f.dir ? IbuttonDir(dir, name) : Join(dir, name);
      f.rel = rel + name;
      (f.dir ? dirs : files).push_back(name);
      if (!f.dir || with_dirs_) out_->push_back(f);
      if (f.dir && recursive_ && !Level(f.path, f.rel + "/", status)) complete = false;
    }
    for (const std::string &d : dirs) {
      if (std::find(files.begin(), files.end(), d) != files.end()) {
        ClearErrors();
        *status = FailText("cannot list " + Quote(Join(dir, d)) + ": the iButton holds a file and a directory "
                           "of that name; rename one of them");
        complete = false;
      }
    }
    return complete;
  }

 private:
  bool recursive_, with_dirs_;
  std::vector<Found> *out_;
  Progress *progress_;
  size_t count_ = 0;
};

}  // namespace

bool Walk(const std::string &path, bool recursive, bool with_dirs, const char *what, std::vector<Found> *out,
          int *status) {
  Progress progress(what);
  Kind kind = KindOf(path);
  bool pattern = path.find_first_of("*?") != std::string::npos;
  if (!pattern && (kind == Kind::kIbutton || kind == Kind::kEtr2)) {
    Type t = TypeOf(path);
    if (t == Type::kFile) {
      Found f;
      f.path = path;
      f.rel = Basename(path);
      f.dir_known = true;
      out->push_back(f);
      return true;
    }
    if (t != Type::kDir) {
      ClearErrors();
      *status = Fail("list", path, t == Type::kAbsent ? WhyAbsent(path, false) : "");
      return false;
    }
    TreeWalk walk(recursive, with_dirs, out, &progress);
    return walk.Level(path, std::string(), status);
  }
  std::vector<std::string> entries;
  size_t count = 0;
  int flags = (recursive ? CADB_DIR_RECURSIVE : 0) | (with_dirs ? CADB_DIR_WITH_DIRS : 0);
  bool ok = ListOnce(path, flags, &progress, &count, &entries, status);
  for (const std::string &e : entries) {
    Found f;
    f.path = e;
    f.rel = Below(path, e);
    out->push_back(f);
  }
  if (!ok) return false;
  if (entries.empty() && !pattern) {
    // Nothing listed: an empty directory, or nothing there at all.
    Type t = TypeOf(path);
    if (t != Type::kDir) {
      ClearErrors();
      *status = Fail("list", path, t == Type::kAbsent ? WhyAbsent(path, false) : "");
      return false;
    }
  }
  return true;
}

}  // namespace nordaio_tool
