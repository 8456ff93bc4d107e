// nordaio: files and directories on the local disk and on hardware tokens,
// from the command line, through the library's public exports.
//
//   nordaio ls [-r] [-d] PATH     list a directory (or DIR/PATTERN)
//   nordaio cat PATH              whole file to standard output
//   nordaio put PATH [FILE|-]     whole file from FILE or standard input
//   nordaio cp SRC DST            copy a whole file, across storage classes
//   nordaio rm PATH               erase a file (zeros first, then delete)
//   nordaio mkdir PATH            create a directory and its parents
//   nordaio rmdir PATH            remove an empty directory
//   nordaio stat PATH             existence, type and size
//
// Exit status: 0 success, 1 failure, 2 bad usage. Failures print the
// library's queued errors and one sentence on standard error.
//
// Each subcommand is one entry of kCommands: a function that declares its
// options on a CLI11 subcommand and returns the action to run.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "include/nordaio.h"
#include "tools/pse_cmds.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#ifndef NORDAIO_VERSION
#define NORDAIO_VERSION "unknown"
#endif

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// ---- Bytes that may be key material ------------------------------------------

// A byte area that is zeroed before its memory goes back, whatever happens.
class Bytes {
 public:
  Bytes() = default;
  Bytes(const Bytes &) = delete;
  Bytes &operator=(const Bytes &) = delete;
  ~Bytes() { Release(); }

  // Makes room for `n` bytes (contents not kept); false when out of memory.
  bool Allocate(size_t n) {
    Release();
    data_ = static_cast<unsigned char *>(malloc(n == 0 ? 1 : n));
    cap_ = data_ != nullptr ? (n == 0 ? 1 : n) : 0;
    size_ = 0;
    return data_ != nullptr;
  }
  // Grows to at least `n` bytes keeping the contents; the old block is
  // zeroed, never left behind by a realloc.
  bool Reserve(size_t n) {
    if (n <= cap_) return true;
    unsigned char *p = static_cast<unsigned char *>(malloc(n));
    if (p == nullptr) return false;
    if (size_ > 0) memcpy(p, data_, size_);
    size_t keep = size_;
    Release();
    data_ = p;
    cap_ = n;
    size_ = keep;
    return true;
  }
  void Release() {
    if (data_ != nullptr) {
      volatile unsigned char *v = data_;
      for (size_t i = 0; i < cap_; ++i) v[i] = 0;
      free(data_);
    }
    data_ = nullptr;
    cap_ = size_ = 0;
  }
  unsigned char *data() { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  void set_size(size_t n) { size_ = n; }

 private:
  unsigned char *data_ = nullptr;
  size_t cap_ = 0;
  size_t size_ = 0;
};

// ---- Reporting -----------------------------------------------------------------

std::string g_command = "nordaio";

// Drops whatever an earlier step left on the library's error queue.
void ClearErrors() { NDLIB_mem_free(ERR_get_errors()); }

// Prints the library's queued errors, then one sentence; exit status 1.
int Fail(const std::string &sentence, const char *path = nullptr) {
  char *errors = ERR_get_errors();
  bool queued = errors != nullptr && errors[0] != '\0';
  if (queued) fputs(errors, stderr);
  NDLIB_mem_free(errors);
  std::string hint;
  if (!queued) {
    if (!CADB_is_dir(".")) {
      hint = " (the nordaio library is not working: is the crypto library norda installed beside it?)";
    } else if (path != nullptr && CADB_is_token(path)) {
      hint = " (no token answered: is the token inserted and its vendor library installed?)";
    }
  }
  fprintf(stderr, "%s: %s%s\n", g_command.c_str(), sentence.c_str(), hint.c_str());
  return kExitFailure;
}

std::string Quote(const std::string &path) { return "'" + path + "'"; }

// The library reports paths with '\' separators; on POSIX they are shown
// with '/', which names the same file there.
std::string Shown(const char *path) {
  std::string s = path;
#if !defined(_WIN32)
  for (char &c : s) {
    if (c == '\\') c = '/';
  }
#endif
  return s;
}

// ---- Storage classes and their limits -------------------------------------------

struct StorageClass {
  const char *prefixes[3];
  const char *name;
  long long max_bytes;  // the largest file the class can hold and give back whole
};

// Prefixes compared without regard to letter case, as the library does.
const StorageClass kClasses[] = {
    {{"iButton", nullptr, nullptr}, "an iButton file", 8192},
    {{"eTR2", nullptr, nullptr}, "an eToken R2 file", INT_MAX},
    {{"eToken", "AKS ifdh", "Aladdin Token JC"}, "an eToken file", 65535},
    {{"ruToken", "Aktiv Co. ruToken", nullptr}, "a ruToken file", 65535},
};
const StorageClass kDisk = {{nullptr, nullptr, nullptr}, "a file", INT_MAX};

bool HasPrefix(const std::string &path, const char *prefix) {
  size_t n = strlen(prefix);
  if (path.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (tolower(static_cast<unsigned char>(path[i])) != tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

const StorageClass &ClassOf(const std::string &path) {
  for (const StorageClass &c : kClasses) {
    for (const char *p : c.prefixes) {
      if (p != nullptr && HasPrefix(path, p)) return c;
    }
  }
  return kDisk;
}

// ---- Whole files ---------------------------------------------------------------------

// Reads the whole file: its size first, then one read of one byte more, so
// that a file that grew meanwhile is noticed and read again.
bool ReadWhole(const std::string &path, Bytes *out, int *status) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    ClearErrors();
    int size = CADB_file_size(path.c_str());
    if (size < 0) {
      *status = Fail("cannot read " + Quote(path) + ": no such file, not reachable, or larger than 2 GiB",
                     path.c_str());
      return false;
    }
    size_t want = size < INT_MAX ? static_cast<size_t>(size) + 1 : static_cast<size_t>(size);
    if (!out->Allocate(want)) {
      *status = Fail("not enough memory for " + std::to_string(size) + " bytes of " + Quote(path));
      return false;
    }
    int n = CADB_read_file(path.c_str(), out->data(), static_cast<int>(want));
    if (n < 0) {
      *status = Fail("cannot read " + Quote(path), path.c_str());
      return false;
    }
    if (static_cast<size_t>(n) < want || size == INT_MAX) {
      out->set_size(static_cast<size_t>(n));
      return true;
    }
  }
  *status = Fail(Quote(path) + " kept growing while it was read");
  return false;
}

// Writes the whole file, refusing what the storage class cannot hold.
int WriteWhole(const std::string &path, Bytes &data) {
  const StorageClass &c = ClassOf(path);
  if (static_cast<long long>(data.size()) > c.max_bytes) {
    ClearErrors();
    return Fail("cannot write " + Quote(path) + ": " + std::to_string(data.size()) + " bytes, but " + c.name +
                " holds at most " + std::to_string(c.max_bytes));
  }
  int len = static_cast<int>(data.size());
  ClearErrors();
  int r = CADB_write_file(path.c_str(), data.data(), len);
  // A successful write of 0 bytes also returns 0: then only an empty error
  // queue tells success.
  bool ok;
  if (len > 0) {
    ok = r == len;
  } else {
    char *e = ERR_get_errors();
    ok = e == nullptr;
    if (e != nullptr) fputs(e, stderr);
    NDLIB_mem_free(e);
  }
  if (!ok) return Fail("cannot write " + Quote(path), path.c_str());
  return kExitOk;
}

bool ReadStream(FILE *in, Bytes *out) {
  if (!out->Allocate(64 * 1024)) return false;
  for (;;) {
    if (out->size() == out->capacity()) {
      size_t next = out->capacity() * 2;
      if (next > static_cast<size_t>(INT_MAX) + 1) next = static_cast<size_t>(INT_MAX) + 1;
      if (next <= out->capacity() || !out->Reserve(next)) return false;
    }
    size_t n = fread(out->data() + out->size(), 1, out->capacity() - out->size(), in);
    out->set_size(out->size() + n);
    if (n == 0) return !ferror(in);
    if (out->size() > static_cast<size_t>(INT_MAX)) return true;  // too big: the writer says so
  }
}

bool WriteStdout(Bytes &data) {
#if defined(_WIN32)
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  if (data.size() > 0 && fwrite(data.data(), 1, data.size(), stdout) != data.size()) return false;
  return fflush(stdout) == 0;
}

bool HasWildcard(const std::string &path) {
  size_t last = path.find_last_of("/\\");
  std::string name = last == std::string::npos ? path : path.substr(last + 1);
  return name.find_first_of("*?") != std::string::npos;
}

// ---- Subcommands ---------------------------------------------------------------------

using Action = std::function<int()>;

struct ListState {
  long count = 0;
  bool out_failed = false;
};

int NORDAIO_CALL PrintEntry(const char *path, void *user) {
  ListState *s = static_cast<ListState *>(user);
  ++s->count;
  if (printf("%s\n", Shown(path).c_str()) < 0) {
    s->out_failed = true;
    return 0;
  }
  return 1;
}

Action SetupLs(CLI::App *cmd) {
  auto path = std::make_shared<std::string>();
  auto recursive = std::make_shared<bool>(false);
  auto dirs = std::make_shared<bool>(false);
  cmd->add_flag("-r,--recursive", *recursive, "descend into subdirectories (their contents come first)");
  cmd->add_flag("-d,--dirs", *dirs, "list directories too");
  cmd->add_option("PATH", *path, "directory, DIR/PATTERN with * and ?, or a file")->required();
  return [=] {
    ListState state;
    int flags = (*recursive ? CADB_DIR_RECURSIVE : 0) | (*dirs ? CADB_DIR_WITH_DIRS : 0);
    ClearErrors();
    int r = CADB_by_dir(path->c_str(), flags, PrintEntry, &state);
    if (fflush(stdout) != 0 || state.out_failed) return Fail("cannot write to standard output");
    if (!r) return Fail("cannot list " + Quote(*path), path->c_str());
    if (state.count == 0 && !HasWildcard(*path) && !CADB_file_exists(path->c_str()))
      return Fail(Quote(*path) + ": no such file or directory", path->c_str());
    return kExitOk;
  };
}

Action SetupCat(CLI::App *cmd) {
  auto path = std::make_shared<std::string>();
  cmd->add_option("PATH", *path, "file to print")->required();
  return [=] {
    Bytes data;
    int status = kExitOk;
    if (!ReadWhole(*path, &data, &status)) return status;
    if (!WriteStdout(data)) return Fail("cannot write to standard output");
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
#if defined(_WIN32)
      _setmode(_fileno(stdin), _O_BINARY);
#endif
      ok = ReadStream(stdin, &data);
    } else {
      FILE *in = fopen(source->c_str(), "rb");
      if (in == nullptr) {
        ClearErrors();
        return Fail("cannot open " + Quote(*source) + ": " + strerror(errno));
      }
      ok = ReadStream(in, &data);
      fclose(in);
    }
    if (!ok) {
      ClearErrors();
      return Fail("cannot read " + (*source == "-" ? std::string("standard input") : Quote(*source)));
    }
    return WriteWhole(*path, data);
  };
}

Action SetupCp(CLI::App *cmd) {
  auto from = std::make_shared<std::string>();
  auto to = std::make_shared<std::string>();
  cmd->add_option("SRC", *from, "file to copy")->required();
  cmd->add_option("DST", *to, "file to create or replace")->required();
  return [=] {
    Bytes data;
    int status = kExitOk;
    if (!ReadWhole(*from, &data, &status)) return status;
    return WriteWhole(*to, data);
  };
}

Action SetupRm(CLI::App *cmd) {
  auto path = std::make_shared<std::string>();
  cmd->add_option("PATH", *path, "file to erase: overwritten with zeros, then deleted")->required();
  return [=] {
    ClearErrors();
    if (CADB_is_dir(path->c_str())) return Fail(Quote(*path) + " is a directory (use rmdir)");
    if (!CADB_file_exists(path->c_str())) return Fail(Quote(*path) + ": no such file", path->c_str());
    if (CADB_erase_file(path->c_str()) != 1) return Fail("cannot erase " + Quote(*path), path->c_str());
    return kExitOk;
  };
}

Action SetupMkdir(CLI::App *cmd) {
  auto path = std::make_shared<std::string>();
  cmd->add_option("PATH", *path, "directory to create, with every missing one above it")->required();
  return [=] {
    ClearErrors();
    if (CADB_mkdir(path->c_str()) != 1) {
      if (CADB_is_file(path->c_str())) return Fail(Quote(*path) + " is a file");
      return Fail("cannot create directory " + Quote(*path), path->c_str());
    }
    return kExitOk;
  };
}

Action SetupRmdir(CLI::App *cmd) {
  auto path = std::make_shared<std::string>();
  cmd->add_option("PATH", *path, "empty directory to remove")->required();
  return [=] {
    ClearErrors();
    if (!CADB_is_dir(path->c_str())) return Fail(Quote(*path) + ": no such directory", path->c_str());
    if (CADB_rmdir(path->c_str(), 0) != 1)
      return Fail("cannot remove directory " + Quote(*path) + " (is it empty?)", path->c_str());
    return kExitOk;
  };
}

Action SetupStat(CLI::App *cmd) {
  auto path = std::make_shared<std::string>();
  cmd->add_option("PATH", *path, "file or directory")->required();
  return [=] {
    ClearErrors();
    if (!CADB_file_exists(path->c_str())) return Fail(Quote(*path) + ": no such file or directory", path->c_str());
    bool dir = CADB_is_dir(path->c_str()) != 0;
    bool file = !dir && CADB_is_file(path->c_str()) != 0;
    printf("path: %s\n", path->c_str());
    printf("type: %s\n", dir ? "directory" : file ? "file" : "other");
    if (file) {
      int size = CADB_file_size(path->c_str());
      if (size >= 0)
        printf("size: %d\n", size);
      else
        printf("size: unknown\n");
    }
    if (fflush(stdout) != 0) return Fail("cannot write to standard output");
    return kExitOk;
  };
}

struct Command {
  const char *name;
  const char *summary;
  Action (*setup)(CLI::App *);
};

const Command kCommands[] = {
    {"ls", "List a directory: files, with -d also directories, with -r recursively", SetupLs},
    {"cat", "Write a whole file to standard output", SetupCat},
    {"put", "Write a whole file from a local file or standard input", SetupPut},
    {"cp", "Copy a whole file (disk and tokens, in any direction)", SetupCp},
    {"rm", "Erase a file: overwrite it with zeros, then delete it", SetupRm},
    {"mkdir", "Create a directory and every missing one above it", SetupMkdir},
    {"rmdir", "Remove an empty directory", SetupRmdir},
    {"stat", "Show whether a path exists, its type and size", SetupStat},
};

const char kPaths[] =
    "Paths: a disk path, or a token path: iButton:\\DIR\\NAME.EXT, eTR2:\\aaaa\\a001,\n"
    "eToken:/a001, ruToken:/1a2b/a001 (reader names may follow the prefix, e.g.\n"
    "\"ruToken 1:/a001\"). '/' and '\\' both separate. Paths have at most 259 characters.\n"
    "Exit status: 0 success, 1 failure, 2 bad usage.";

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"nordaio " NORDAIO_VERSION ": files and directories on the disk and on hardware tokens", "nordaio"};
  app.footer(kPaths);
  app.set_version_flag("--version", "nordaio " NORDAIO_VERSION);
  app.require_subcommand(1);

  std::string pin_file;
  app.add_option("--pin-file", pin_file,
                 "file whose first line is the token PIN (else NORDAIO_PIN, else a prompt)");

  Action chosen;
  for (const Command &c : kCommands) {
    CLI::App *cmd = app.add_subcommand(c.name, c.summary);
    Action action = c.setup(cmd);
    std::string name = c.name;
    cmd->callback([&chosen, &pin_file, action, name] {
      chosen = [&pin_file, action] { return nordaio_tool::RunWithPin(pin_file, action); };
      g_command = "nordaio " + name;
    });
  }
  nordaio_tool::AddPseCommands(&app, [&chosen](Action action, const std::string &name) {
    chosen = action;
    g_command = "nordaio " + name;
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    int rc = app.exit(e);
    return rc == 0 ? kExitOk : kExitUsage;
  }
  if (!chosen) return kExitUsage;
  try {
    return chosen();
  } catch (const std::exception &e) {
    fprintf(stderr, "%s: %s\n", g_command.c_str(), e.what());
    return kExitFailure;
  }
}
