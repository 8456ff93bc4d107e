// File subcommands of the nordaio tool, on every storage class:
//
//   nordaio ls [-r] [-d] [-l] [-U] [--json] [PATH]
//   nordaio cat PATH...
//   nordaio put PATH [FILE|-]
//   nordaio cp [-r] SRC... DST
//   nordaio rm [-f] PATH...
//   nordaio mkdir PATH...
//   nordaio rmdir PATH...
//   nordaio stat [--json] PATH...
//
// File contents move whole, never through stdio buffers, in byte areas
// that are zeroed before their memory goes back.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "include/nordaio.h"
#include "platform/tool_os.h"
#include "tools/tool.h"

namespace nordaio_tool {
namespace {

// ---- Whole files ---------------------------------------------------------------------

// Reads the whole file: its size first, then one read of one byte more, so
// that a file that grew meanwhile is noticed and read again.
bool ReadWhole(const std::string &path, Bytes *out, int *status) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    ClearErrors();
    int size = CADB_file_size(path.c_str());
    if (size < 0) {
      std::string queue;
      int last_error = 0;
      TakeQueue(&queue, &last_error);
      bool absent = !CADB_file_exists(path.c_str());
      bool dir = !absent && CADB_is_dir(path.c_str()) == 1;
      ClearErrors();
      *status = FailQueued(queue, last_error, "read", path,
                           absent ? "no such file" : dir ? "is a directory" : "not reachable, or larger than 2 GiB");
      return false;
    }
    size_t want = size < INT_MAX ? static_cast<size_t>(size) + 1 : static_cast<size_t>(size);
    if (!out->Allocate(want)) {
      ClearErrors();
      *status = Fail("read", path, "out of memory");
      return false;
    }
    int n = CADB_read_file(path.c_str(), out->data(), static_cast<int>(want));
    if (n < 0) {
      *status = Fail("read", path);
      return false;
    }
    if (static_cast<size_t>(n) < want || size == INT_MAX) {
      out->set_size(static_cast<size_t>(n));
      return true;
    }
  }
  ClearErrors();
  *status = Fail("read", path, "it kept growing while it was read");
  return false;
}

// Writes the whole file, refusing what the storage class cannot hold.
int WriteWhole(const std::string &path, Bytes &data) {
  long long max = MaxFileBytes(path);
  if (static_cast<long long>(data.size()) > max) {
    ClearErrors();
    return Fail("write", path,
                max < INT_MAX ? "file too large for this token (" + std::to_string(data.size()) +
                                    " bytes; it holds at most " + std::to_string(max) + ")"
                              : "file too large (over 2 GiB)");
  }
  int len = static_cast<int>(data.size());
  ClearErrors();
  int r = CADB_write_file(path.c_str(), data.data(), len);
  // A successful write of 0 bytes also returns 0: then only an empty error
  // queue tells success.
  if (len > 0 && r == len) return kExitOk;
  std::string queue;
  int last_error = 0;
  TakeQueue(&queue, &last_error);
  if (len == 0 && queue.empty()) return kExitOk;
  return FailQueued(queue, last_error, "write", path);
}

int CopyFile(const std::string &from, const std::string &to) {
  Bytes data;
  int status = kExitOk;
  if (!ReadWhole(from, &data, &status)) return status;
  return WriteWhole(to, data);
}

bool IsSep(char c) { return c == '/' || c == '\\'; }

// The last name of a path ("" for a root such as "ruToken:/" or "/").
std::string Basename(const std::string &path) {
  size_t end = path.size();
  while (end > 0 && IsSep(path[end - 1])) --end;
  size_t start = end;
  while (start > 0 && !IsSep(path[start - 1]) && path[start - 1] != ':') --start;
  return path.substr(start, end - start);
}

std::string Join(const std::string &dir, const std::string &name) {
  if (!dir.empty() && (IsSep(dir.back()) || dir.back() == ':')) return dir + name;
  return dir + "/" + name;
}

// ---- Listings ---------------------------------------------------------------------------

struct Listing {
  std::vector<std::string> paths;
  Progress *progress = nullptr;
  bool out_of_memory = false;
};

int NORDAIO_CALL Collect(const char *path, void *user) {
  Listing *l = static_cast<Listing *>(user);
  try {
    l->paths.emplace_back(path);
  } catch (...) {
    l->out_of_memory = true;
    return 0;
  }
  if (l->progress != nullptr) l->progress->Tick(static_cast<long>(l->paths.size()));
  return 1;
}

// Lists `path` into `out`; false (reported) on failure.
bool List(const std::string &path, int flags, bool sorted, const char *what, std::vector<std::string> *out,
          int *status) {
  Progress progress(what);
  Listing l;
  l.progress = &progress;
  ClearErrors();
  int r = CADB_by_dir(path.c_str(), flags, Collect, &l);
  if (l.out_of_memory) {
    ClearErrors();
    *status = Fail("list", path, "out of memory");
    return false;
  }
  if (!r) {
    *status = Fail("list", path);
    return false;
  }
  if (l.paths.empty() && path.find_first_of("*?") == std::string::npos && !CADB_file_exists(path.c_str())) {
    ClearErrors();
    *status = Fail("list", path, "no such file or directory");
    return false;
  }
  if (sorted) std::sort(l.paths.begin(), l.paths.end());
  out->swap(l.paths);
  return true;
}

struct Info {
  bool dir = false;
  long long size = -1;  // files; -1 unknown
};

Info InfoOf(const std::string &path) {
  Info i;
  i.dir = CADB_is_dir(path.c_str()) == 1;
  if (!i.dir) i.size = CADB_file_size(path.c_str());
  ClearErrors();
  return i;
}

// ---- Subcommands ---------------------------------------------------------------------

Action SetupLs(CLI::App *cmd) {
  auto path = std::make_shared<std::string>(".");
  auto recursive = std::make_shared<bool>(false);
  auto dirs = std::make_shared<bool>(false);
  auto longer = std::make_shared<bool>(false);
  auto unsorted = std::make_shared<bool>(false);
  auto json = std::make_shared<bool>(false);
  cmd->add_flag("-r,--recursive", *recursive, "descend into subdirectories");
  cmd->add_flag("-d,--dirs", *dirs, "list directories too");
  cmd->add_flag("-l", *longer, "type (d directory, - file) and size of each entry");
  cmd->add_flag("-U", *unsorted, "the library's own order instead of sorted by name");
  cmd->add_flag("--json", *json, "a JSON array of {path, type, size}");
  cmd->add_option("PATH", *path, "directory (default .), DIR/PATTERN with * and ?, or a file");
  return [=] {
    int flags = (*recursive ? CADB_DIR_RECURSIVE : 0) | (*dirs ? CADB_DIR_WITH_DIRS : 0);
    std::vector<std::string> paths;
    int status = kExitOk;
    if (!List(*path, flags, !*unsorted, "listing", &paths, &status)) return status;
    std::string text;
    if (*json) text = "[";
    for (size_t k = 0; k < paths.size(); ++k) {
      const std::string &p = paths[k];
      if (*json) {
        Info i = InfoOf(p);
        std::string shown = SlashPath(p);
        text += k == 0 ? "\n" : ",\n";
        text += "  {\"path\": " + JsonString(shown) + ", \"type\": \"" + (i.dir ? "directory" : "file") +
                "\", \"size\": " + (i.size >= 0 ? std::to_string(i.size) : std::string("null")) + "}";
      } else if (*longer) {
        Info i = InfoOf(p);
        char head[40];
        snprintf(head, sizeof(head), "%c %10s  ", i.dir ? 'd' : '-',
                 i.dir || i.size < 0 ? "-" : std::to_string(i.size).c_str());
        text += head + Shown(p) + "\n";
      } else {
        text += Shown(p) + "\n";
      }
    }
    if (*json) text += paths.empty() ? "]\n" : "\n]\n";
    if (!WriteAllFd(1, text.data(), text.size())) return FailText("cannot write to standard output");
    return kExitOk;
  };
}

Action SetupCat(CLI::App *cmd) {
  auto paths = std::make_shared<std::vector<std::string>>();
  cmd->add_option("PATH", *paths, "files to print, one after the other")->required();
  return [=] {
    tool_os::SetBinaryMode(1);
    for (const std::string &p : *paths) {
      Bytes data;
      int status = kExitOk;
      if (!ReadWhole(p, &data, &status)) return status;
      if (!WriteAllFd(1, data.data(), data.size())) return FailText("cannot write to standard output");
    }
    return kExitOk;
  };
}

Action SetupPut(CLI::App *cmd) {
  auto path = std::make_shared<std::string>();
  auto source = std::make_shared<std::string>("-");
  cmd->add_option("PATH", *path, "file to write (created or replaced)")->required();
  cmd->add_option("FILE", *source, "local file to take the bytes from; - or nothing: standard input");
  return [=] {
    Bytes data;
    bool ok;
    if (*source == "-") {
      tool_os::SetBinaryMode(0);
      if (tool_os::IsTerminal(0)) {
        fprintf(stderr, "%s: reading standard input (end with %s)\n", g_command.c_str(),
                tool_os::EndOfInputKeys());
      }
      ok = ReadAllFd(0, &data);
    } else {
      int fd = tool_os::OpenForReading(*source);
      if (fd < 0) {
        ClearErrors();
        return FailText("cannot open " + Quote(*source) + ": " + strerror(errno));
      }
      ok = ReadAllFd(fd, &data);
      tool_os::CloseFd(fd);
    }
    if (!ok) {
      ClearErrors();
      return FailText("cannot read " + (*source == "-" ? std::string("standard input") : Quote(*source)));
    }
    return WriteWhole(*path, data);
  };
}

// Copies the tree `from` to `to` (created): directories first, then files.
int CopyTree(const std::string &from, const std::string &to) {
  std::vector<std::string> entries;
  int status = kExitOk;
  if (!List(from, CADB_DIR_RECURSIVE | CADB_DIR_WITH_DIRS, true, "reading the tree", &entries, &status))
    return status;
  // The library reports each entry as the normalised source path, '\', the
  // entry's path below it.
  std::string base = from;
  std::replace(base.begin(), base.end(), '/', '\\');
  while (!base.empty() && base.back() == '\\') base.pop_back();
  ClearErrors();
  if (CADB_mkdir(to.c_str()) != 1) return Fail("create directory", to);
  Progress progress("copying");
  long copied = 0;
  for (const std::string &e : entries) {
    if (e.size() <= base.size() + 1 || e[base.size()] != '\\' ||
        !std::equal(base.begin(), base.end(), e.begin(),
                    [](char a, char b) { return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b)); })) {
      ClearErrors();
      return Fail("copy", e, "the listing of " + Quote(from) + " named it unexpectedly");
    }
    std::string target = Join(to, e.substr(base.size() + 1));
    if (InfoOf(e).dir) {
      ClearErrors();
      if (CADB_mkdir(target.c_str()) != 1) return Fail("create directory", target);
    } else {
      int r = CopyFile(e, target);
      if (r != kExitOk) return r;
    }
    progress.Tick(++copied);
    if (PinRefused()) return kExitFailure;
  }
  return kExitOk;
}

Action SetupCp(CLI::App *cmd) {
  auto operands = std::make_shared<std::vector<std::string>>();
  auto recursive = std::make_shared<bool>(false);
  cmd->add_flag("-r,-R,--recursive", *recursive, "copy directories and everything in them");
  cmd->add_option("SRC... DST", *operands, "files (with -r directories) to copy, then the file or directory "
                                           "to copy to")
      ->required()
      ->expected(2, INT_MAX);
  return [=] {
    std::vector<std::string> sources(operands->begin(), operands->end() - 1);
    const std::string dst = operands->back();
    ClearErrors();
    bool dst_dir = CADB_is_dir(dst.c_str()) == 1;
    ClearErrors();
    if (sources.size() > 1 && !dst_dir) return Fail("copy into", dst, "not a directory");
    bool into = dst_dir;
    int status = kExitOk;
    for (const std::string &src : sources) {
      std::string target = dst;
      if (into) {
        std::string name = Basename(src);
        if (name.empty()) {
          status = FailText("cannot copy " + Quote(src) + " into a directory: it has no name of its own");
          continue;
        }
        target = Join(dst, name);
      }
      bool dir = CADB_is_dir(src.c_str()) == 1;
      ClearErrors();
      int r;
      if (dir && !*recursive) {
        r = Fail("copy", src, "is a directory (use -r)");
      } else if (dir) {
        r = CopyTree(src, target);
      } else {
        r = CopyFile(src, target);
      }
      if (r != kExitOk) status = r;
      if (PinRefused()) break;
    }
    return status;
  };
}

Action SetupRm(CLI::App *cmd) {
  auto paths = std::make_shared<std::vector<std::string>>();
  auto force = std::make_shared<bool>(false);
  cmd->add_flag("-f,--force", *force, "ignore files that do not exist");
  cmd->add_option("PATH", *paths, "files to erase: overwritten with zeros, then deleted")->required();
  return [=] {
    int status = kExitOk;
    for (const std::string &p : *paths) {
      ClearErrors();
      int r = kExitOk;
      if (CADB_is_dir(p.c_str()) == 1) {
        ClearErrors();
        r = Fail("erase", p, "is a directory (use rmdir)");
      } else if (!CADB_file_exists(p.c_str())) {
        std::string queue;
        int last_error = 0;
        TakeQueue(&queue, &last_error);
        if (!queue.empty()) {
          r = FailQueued(queue, last_error, "erase", p);
        } else if (!*force) {
          r = Fail("erase", p, "no such file");
        }
      } else if (CADB_erase_file(p.c_str()) != 1) {
        r = Fail("erase", p);
      }
      if (r != kExitOk) status = r;
      if (PinRefused()) break;
    }
    return status;
  };
}

Action SetupMkdir(CLI::App *cmd) {
  auto paths = std::make_shared<std::vector<std::string>>();
  cmd->add_option("PATH", *paths, "directories to create, with every missing one above them")->required();
  return [=] {
    int status = kExitOk;
    for (const std::string &p : *paths) {
      ClearErrors();
      if (CADB_mkdir(p.c_str()) != 1) {
        std::string queue;
        int last_error = 0;
        TakeQueue(&queue, &last_error);
        bool file = CADB_is_file(p.c_str()) == 1;
        ClearErrors();
        status = FailQueued(queue, last_error, "create directory", p, file ? "a file of that name exists" : "");
      }
      if (PinRefused()) break;
    }
    return status;
  };
}

Action SetupRmdir(CLI::App *cmd) {
  auto paths = std::make_shared<std::vector<std::string>>();
  cmd->add_option("PATH", *paths, "empty directories to remove")->required();
  return [=] {
    int status = kExitOk;
    for (const std::string &p : *paths) {
      ClearErrors();
      if (CADB_is_dir(p.c_str()) != 1) {
        status = Fail("remove directory", p, "no such directory");
      } else if (CADB_rmdir(p.c_str(), 0) != 1) {
        std::vector<std::string> inside;
        Listing l;
        std::string queue;
        int last_error = 0;
        TakeQueue(&queue, &last_error);
        bool empty = CADB_by_dir(p.c_str(), CADB_DIR_WITH_DIRS, Collect, &l) == 1 && l.paths.empty();
        ClearErrors();
        status = FailQueued(queue, last_error, "remove directory", p, empty ? "" : "directory not empty");
      }
      if (PinRefused()) break;
    }
    return status;
  };
}

Action SetupStat(CLI::App *cmd) {
  auto paths = std::make_shared<std::vector<std::string>>();
  auto json = std::make_shared<bool>(false);
  cmd->add_flag("--json", *json, "a JSON array of {path, type, size}");
  cmd->add_option("PATH", *paths, "files or directories")->required();
  return [=] {
    int status = kExitOk;
    std::string text = *json ? "[" : "";
    bool first = true;
    for (const std::string &p : *paths) {
      ClearErrors();
      if (!CADB_file_exists(p.c_str())) {
        status = Fail("stat", p, "no such file or directory");
        continue;
      }
      Info i = InfoOf(p);
      if (*json) {
        std::string shown = SlashPath(p);
        text += first ? "\n" : ",\n";
        text += "  {\"path\": " + JsonString(shown) + ", \"type\": \"" + (i.dir ? "directory" : "file") +
                "\", \"size\": " + (i.size >= 0 ? std::to_string(i.size) : std::string("null")) + "}";
      } else {
        text += "path: " + Shown(p) + "\n";
        text += std::string("type: ") + (i.dir ? "directory" : "file") + "\n";
        if (!i.dir) text += "size: " + (i.size >= 0 ? std::to_string(i.size) : std::string("unknown")) + "\n";
      }
      first = false;
    }
    if (*json) text += first ? "]\n" : "\n]\n";
    if (!WriteAllFd(1, text.data(), text.size())) return FailText("cannot write to standard output");
    return status;
  };
}

struct Command {
  const char *name;
  const char *summary;
  Action (*setup)(CLI::App *);
};

const Command kCommands[] = {
    {"ls", "List a directory (sorted by name): -d directories too, -r recursively, -l type and size", SetupLs},
    {"cat", "Write whole files to standard output", SetupCat},
    {"put", "Write a whole file from a local file or standard input", SetupPut},
    {"cp", "Copy files (-r: trees) between any two storages: cp SRC DST, cp SRC... DIR", SetupCp},
    {"rm", "Erase files: overwrite with zeros, then delete (-f: ignore missing ones)", SetupRm},
    {"mkdir", "Create directories and every missing one above them", SetupMkdir},
    {"rmdir", "Remove empty directories", SetupRmdir},
    {"stat", "Show whether paths exist, their type and size", SetupStat},
};

}  // namespace

void AddFileCommands(CLI::App *app, const Choose &choose) {
  for (const Command &c : kCommands) {
    CLI::App *cmd = app->add_subcommand(c.name, c.summary);
    Action action = c.setup(cmd);
    std::string name = c.name;
    cmd->callback([choose, action, name] { choose(action, name); });
  }
}

}  // namespace nordaio_tool
