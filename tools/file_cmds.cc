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
  // Five rounds at most. Each round takes the size again, so a file that keeps growing through all
  // five ends with the "kept growing" failure below.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Checked at the top of every round, so a refused PIN ends the read before any further library
    // call of this round.
    if (PinRefused()) {
      *status = Fail("read", path);
      return false;
    }
    // Errors left by earlier calls are dropped, so the queue taken after a failure holds only what
    // this size query or read reported.
    ClearErrors();
    int size = CADB_file_size(path.c_str());
    // A negative size is a failure. A telling queue is reported as it is; otherwise the path's
    // type picks the reason: a directory, an absent path with WhyAbsent's reason, or the
    // unreachable-or-too-large text.
    if (size < 0) {
      std::string queue;
      int last_error = 0;
      TakeQueue(&queue, &last_error);
      if (NoteQueue(queue, last_error)) {
        *status = FailQueued(queue, last_error, "read", path);
        return false;
      }
      // Typing the path calls the library again, so its errors are cleared before the report.
      Type t = TypeOf(path);
      ClearErrors();
      if (t == Type::kDir) {
        *status = FailAs(queue, last_error, "read", path, "is a directory");
      } else {
        *status = FailQueued(queue, last_error, "read", path,
                             t == Type::kAbsent ? WhyAbsent(path, false) : "not reachable, or larger than 2 GiB");
      }
      return false;
    }
    // One byte more than the size lets a full buffer reveal growth. For example, size 100 gives
    // want 101, and a read of 100 bytes is then complete. At INT_MAX no spare byte fits the int
    // length, so want stays at the size.
    size_t want = size < INT_MAX ? static_cast<size_t>(size) + 1 : static_cast<size_t>(size);
    // The queue is cleared on a failed allocation, since the message names the cause itself.
    if (!out->Allocate(want)) {
      ClearErrors();
      *status = Fail("read", path, "out of memory");
      return false;
    }
    int n = CADB_read_file(path.c_str(), out->data(), static_cast<int>(want));
    if (n < 0) {
      std::string queue;
      int last_error = 0;
      TakeQueue(&queue, &last_error);
      // The path is typed only when the queue said nothing telling, and then only to say "is a
      // directory" instead of the generic read failure.
      bool dir = !NoteQueue(queue, last_error) && TypeOf(path) == Type::kDir;
      ClearErrors();
      *status = dir ? FailAs(queue, last_error, "read", path, "is a directory")
                    : FailQueued(queue, last_error, "read", path);
      return false;
    }
    // Fewer bytes than asked means the whole file was read; at INT_MAX there is no spare byte, so
    // a full read is final. A read that filled all want bytes means the file grew after its size
    // was taken, and the loop starts over with the new size.
    if (static_cast<size_t>(n) < want || size == INT_MAX) {
      out->set_size(static_cast<size_t>(n));
      return true;
    }
  }
  // Reached only after five rounds in which each read filled its whole buffer.
  ClearErrors();
  *status = Fail("read", path, "it kept growing while it was read");
  return false;
}

// After a commit whose outcome a broken connection to the token left
// unknown: one read of the file says which content it holds now (the
// kept session needs no further login).
std::string OutcomeFound(const std::string &path, Bytes &data) {
  // The default reply, kept when the size query, the allocation or the read fails.
  std::string found = "; it could not be read back (the next access settles it)";
  // The write's queue was already taken by the caller, so this probe starts empty and its errors
  // stay apart from the write's report.
  ClearErrors();
  int size = CADB_file_size(path.c_str());
  Bytes back;
  // Uses the same one-byte-more read as ReadWhole; a size below INT_MAX keeps size + 1 within the
  // int length.
  if (size >= 0 && size < INT_MAX && back.Allocate(static_cast<size_t>(size) + 1)) {
    int n = CADB_read_file(path.c_str(), back.data(), size + 1);
    if (n >= 0) {
      // The lengths are compared first, and memcmp is skipped when both are empty. Any other
      // content, a shorter one included, is reported as the old one.
      bool same = static_cast<size_t>(n) == data.size() && (n == 0 || memcmp(back.data(), data.data(), static_cast<size_t>(n)) == 0);
      found = same ? "; read back, it holds the new content" : "; read back, it still holds its old content";
    }
  }
  // The probe's own errors are dropped, so they do not join the report of the failed write.
  ClearErrors();
  return found;
}

// Writes the whole file, refusing what the storage class cannot hold. An
// interrupt that arrived before the write starts it not at all; one that
// arrives during it lets it end whole (the library writes a file at once).
int WriteWhole(const std::string &path, Bytes &data) {
  // A pending interrupt returns failure without a message and without any library call.
  if (tool_os::InterruptSignal() != 0) return kExitFailure;
  if (PinRefused()) return Fail("write", path);
  // The comparison is done in long long, so even a size above 2 GiB is measured against the
  // storage class's limit before the int cast below.
  long long max = MaxFileBytes(path);
  if (static_cast<long long>(data.size()) > max) {
    ClearErrors();
    // Below INT_MAX the token's limit is named with the size, e.g. "(5000 bytes; it holds at most
    // 4096)"; otherwise the limit is the 2 GiB that an int length allows.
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
  // The library's text "commit outcome unknown" is matched in the queue. Only in that case is the
  // file read back, to tell which content it now holds.
  if (queue.find("commit outcome unknown") != std::string::npos) {
    return FailAs(queue, last_error, "write", path,
                  "commit outcome unknown (the connection to the token broke)" + OutcomeFound(path, data));
  }
  // A telling queue is reported as it is; the probes below run only to supply a reason when it was
  // not telling.
  if (NoteQueue(queue, last_error)) return FailQueued(queue, last_error, "write", path);
  // Ask only when the library said nothing telling: what is in the way.
  if (TypeOf(path) == Type::kDir) {
    ClearErrors();
    return FailAs(queue, last_error, "write", path, "is a directory");
  }
  // The reason comes from the path's parent. The errors of that probe are cleared, so the report
  // carries only the write's own queue.
  std::string why = WhyParent(path);
  ClearErrors();
  return FailQueued(queue, last_error, "write", path, why);
}

// Reads the source before touching the target, so a failed read leaves the target unwritten; the
// write then goes in one call.
int CopyFile(const std::string &from, const std::string &to) {
  Bytes data;
  int status = kExitOk;
  if (!ReadWhole(from, &data, &status)) return status;
  return WriteWhole(to, data);
}

// ---- Subcommands ---------------------------------------------------------------------

int NORDAIO_CALL CountEntry(const char *, void *user) {
  // Callback for CADB_by_dir that adds one to the int behind user for each entry it is given, and
  // returns 1 every time.
  ++*static_cast<int *>(user);
  return 1;
}

std::string TypeName(const Found &f) { return f.dir ? "directory" : "file"; }

// Learns type and size of a listed entry (only what the listing left open).
void Learn(Found *f, long long *size) {
  *size = -1;
  // Only entries whose type the listing left open are probed. Each probe is a library call.
  if (!f->dir_known) {
    f->dir = TypeOf(f->path) == Type::kDir;
    f->dir_known = true;
  }
  // Only files get a size; directories keep -1, which is shown as "-" or null.
  if (!f->dir) *size = SizeOf(f->path);
  // Probe errors are dropped: a size that could not be learned is shown as unknown rather than
  // failing the listing.
  ClearErrors();
}

// The options live in shared_ptrs captured by the returned action, so the values CLI11 parses into
// stay alive until the action runs, after this setup has returned.
Action SetupLs(CLI::App *cmd) {
  auto path = std::make_shared<std::string>(".");
  auto recursive = std::make_shared<bool>(false);
  auto dirs = std::make_shared<bool>(false);
  auto longer = std::make_shared<bool>(false);
  auto unsorted = std::make_shared<bool>(false);
  auto json = std::make_shared<bool>(false);
  cmd->add_flag("-r,--recursive", *recursive, "descend into subdirectories (on every storage class)");
  cmd->add_flag("-d,--dirs", *dirs, "list directories too");
  cmd->add_flag("-l", *longer, "type (d directory, - file) and size of each entry");
  cmd->add_flag("-U", *unsorted, "the library's own order instead of sorted by name");
  cmd->add_flag("--json", *json,
                "a JSON array of {path, type, size}; names that are no UTF-8 show each such byte as \\xHH");
  cmd->add_option("PATH", *path, "directory (default .), DIR/PATTERN with * and ?, or a file");
  return [=] {
    std::string p = UserPath(*path);
    std::vector<Found> found;
    int status = kExitOk;
    // Walk may set status for parts it could not list. An incomplete walk still prints what it
    // found and then ends with exit 1.
    bool complete = Walk(p, *recursive, *dirs, "listing", &found, &status);
    // A refused PIN is turned into a failure even when Walk's status was still OK.
    if (PinRefused()) return status != kExitOk ? status : Fail("list", p);
    if (tool_os::InterruptSignal() != 0) return kExitFailure;
    // An incomplete walk that found nothing prints nothing and keeps Walk's status, or 1.
    if (!complete && found.empty()) return status != kExitOk ? status : kExitFailure;
    if (!*unsorted) {
      // Sorted by the bytes of the path with std::string's <, so "B" comes before "a".
      std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) { return a.path < b.path; });
    }
    std::string text;
    if (*json) text = "[";
    for (size_t k = 0; k < found.size(); ++k) {
      Found &f = found[k];
      // Checked per entry because -l and --json make library calls for each one; the text gathered
      // so far is not printed on an interrupt.
      if (tool_os::InterruptSignal() != 0) return kExitFailure;
      if (*json || *longer) {
        long long size = -1;
        Learn(&f, &size);
        if (PinRefused()) return Fail("list", f.path);
        if (*json) {
          // Entries are joined with ",\n". The array closes as "[\n...\n]", or as "[]" when
          // nothing was found.
          text += k == 0 ? "\n" : ",\n";
          text += "  {\"path\": " + JsonString(SlashPath(f.path)) + ", \"type\": \"" + TypeName(f) +
                  "\", \"size\": " + (size >= 0 ? std::to_string(size) : std::string("null")) + "}";
        } else {
          char head[40];
          // For example, a file of 512 bytes gives "-        512  ", with the size right-aligned
          // in ten places. Directories and unknown sizes show "-" there.
          snprintf(head, sizeof(head), "%c %10s  ", f.dir ? 'd' : '-',
                   f.dir || size < 0 ? "-" : std::to_string(size).c_str());
          text += head + Shown(f.path) + "\n";
        }
      } else {
        text += Shown(f.path) + "\n";
      }
    }
    if (*json) text += found.empty() ? "]\n" : "\n]\n";
    // All output is written once, at the end, so an early return in the loop prints no partial
    // listing.
    if (!WriteAllFd(1, text.data(), text.size())) return FailStdout();
    return complete ? status : kExitFailure;
  };
}

Action SetupCat(CLI::App *cmd) {
  auto paths = std::make_shared<std::vector<std::string>>();
  cmd->add_option("PATH", *paths, "files to print, one after the other; - is standard input (./- a file named -)")
      ->required();
  return [=] {
    // Standard output is put in binary mode so that file bytes leave unchanged, with no newline
    // translation.
    tool_os::SetBinaryMode(1);
    for (const std::string &arg : *paths) {
      if (tool_os::InterruptSignal() != 0) return kExitFailure;
      Bytes data;
      if (arg == "-") {
        tool_os::SetBinaryMode(0);
        // When the read fails because of an interrupt, the exit is 1 with no message.
        if (!ReadAllFd(0, &data)) {
          if (tool_os::InterruptSignal() != 0) return kExitFailure;
          return FailText("cannot read standard input");
        }
      } else {
        int status = kExitOk;
        // The first file that cannot be read ends cat with its status; the files before it have
        // already been printed.
        if (!ReadWhole(UserPath(arg), &data, &status)) return status;
      }
      if (!WriteAllFd(1, data.data(), data.size())) return FailStdout();
    }
    return kExitOk;
  };
}

Action SetupPut(CLI::App *cmd) {
  auto path = std::make_shared<std::string>();
  auto source = std::make_shared<std::string>("-");
  cmd->add_option("PATH", *path, "file to write (created or replaced)")->required();
  cmd->add_option("FILE", *source,
                  "local file to take the bytes from; - or nothing: standard input (./- a file named -)");
  return [=] {
    Bytes data;
    bool ok;
    if (*source == "-") {
      tool_os::SetBinaryMode(0);
      // The hint is printed only to an interactive terminal, and on stderr, so it never mixes with
      // data.
      if (tool_os::IsTerminal(0)) {
        fprintf(stderr, "%s: reading standard input (end with %s)\n", g_command.c_str(),
                tool_os::EndOfInputKeys());
      }
      ok = ReadAllFd(0, &data);
    } else {
      int fd = tool_os::OpenForReading(*source);
      if (fd < 0) {
        ClearErrors();
        // The reason is the errno text left by the failed open.
        return FailText("cannot open " + Quote(*source) + ": " + strerror(errno));
      }
      ok = ReadAllFd(fd, &data);
      tool_os::CloseFd(fd);
    }
    if (tool_os::InterruptSignal() != 0) return kExitFailure;  // nothing is written
    if (!ok) {
      ClearErrors();
      return FailText("cannot read " + (*source == "-" ? std::string("standard input") : Quote(*source)));
    }
    // The whole input is in memory before the token is touched, so a failed or interrupted read
    // writes nothing.
    return WriteWhole(UserPath(*path), data);
  };
}

// Whether the disk entry `path` lies inside the tree `root` once every link
// is followed (`root_resolved`: the tree's own resolved path).
bool InsideTree(const std::string &path, const std::string &root_resolved) {
  // The entry is resolved with every link followed. An entry that cannot be resolved counts as
  // outside the tree.
  std::string r;
  if (!tool_os::ResolvedPath(SlashPath(path), &r)) return false;
  // The resolved path must be longer than the root and start with it at a '/' boundary. Root
  // "/a/b" accepts "/a/b/c" but not "/a/bc" or "/a/b" itself; a root that ends in '/', such as
  // "/", needs no extra slash.
  return r.size() > root_resolved.size() && r.compare(0, root_resolved.size(), root_resolved) == 0 &&
         (root_resolved.back() == '/' || r[root_resolved.size()] == '/');
}

// Copies the tree `from` to `to` (created): directories before what they
// hold. A failed entry does not stop the copy of the others, but the copy
// then ends with exit 1; a refused PIN and an interrupt stop it at once.
int CopyTree(const std::string &from, const std::string &to) {
  std::vector<Found> found;
  int status = kExitOk;
  // Walks recursively and lists directories too; an incomplete walk still copies what it found,
  // but ends with exit 1.
  bool complete = Walk(from, true, true, "reading the tree", &found, &status);
  if (PinRefused()) return status != kExitOk ? status : Fail("copy", from);
  if (tool_os::InterruptSignal() != 0) return kExitFailure;
  if (!complete) status = kExitFailure;
  // What a link inside a disk tree points to outside it is not part of it.
  std::string root_resolved;
  // Links are checked only for disk sources whose root itself resolves.
  bool check_links = KindOf(from) == Kind::kDisk && tool_os::ResolvedPath(SlashPath(from), &root_resolved);
  ClearErrors();
  // The target directory is made before any entry; if that fails, nothing is copied.
  if (Ask(CADB_mkdir, to) != 1) return Fail("create directory", to);
  // Sorting by relative path puts each directory before what it holds, since "d" < "d/x". The
  // skipped-prefix test below relies on this order.
  std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) { return a.rel < b.rel; });
  Progress progress("copying");
  long copied = 0;
  std::vector<std::string> skipped;  // directories left out, with '/'
  for (Found &f : found) {
    if (tool_os::InterruptSignal() != 0) return kExitFailure;
    if (PinRefused()) return Fail("copy", f.path);
    // An entry without a relative path would target to itself, so it is reported, and the copy
    // goes on.
    if (f.rel.empty()) {
      ClearErrors();
      status = Fail("copy", f.path, "the listing of " + Quote(from) + " named it unexpectedly");
      continue;
    }
    bool below_skipped = false;
    // The prefix keeps its trailing '/', so skipping "d/" leaves "dx/f" alone.
    for (const std::string &s : skipped) {
      if (f.rel.compare(0, s.size(), s) == 0) below_skipped = true;
    }
    if (below_skipped) continue;
    if (!f.dir_known) {
      Type t = TypeOf(f.path);
      // An entry whose type is unknown or that vanished fails on its own; the copy goes on.
      if (t == Type::kUnknown || t == Type::kAbsent) {
        if (PinRefused()) return Fail("copy", f.path);
        ClearErrors();
        status = Fail("copy", f.path, t == Type::kAbsent ? "it went away meanwhile" : "");
        continue;
      }
      f.dir = t == Type::kDir;
    }
    if (check_links && !InsideTree(f.path, root_resolved)) {
      fprintf(stderr, "%s: skipped %s: a link to outside the copied tree\n", g_command.c_str(),
              Quote(f.path).c_str());
      status = kExitFailure;
      // For a skipped directory its rel plus "/" is remembered, so everything below it is left out
      // too.
      if (f.dir) skipped.push_back(f.rel + "/");
      continue;
    }
    std::string target = Join(to, f.rel);
    int r;
    if (f.dir) {
      ClearErrors();
      r = Ask(CADB_mkdir, target) == 1 ? kExitOk : Fail("create directory", target);
    } else {
      r = CopyFile(f.path, target);
    }
    // The status keeps the last failure; a later success does not reset it.
    if (r != kExitOk) status = r;
    progress.Tick(++copied);
  }
  return status;
}

Action SetupCp(CLI::App *cmd) {
  auto operands = std::make_shared<std::vector<std::string>>();
  auto recursive = std::make_shared<bool>(false);
  cmd->add_flag("-r,-R,--recursive", *recursive, "copy directories and everything in them");
  cmd->add_option("SRC... DST", *operands, "files (with -r directories) to copy, then the file or directory "
                                           "to copy to; - is a file named -")
      ->required()
      ->expected(2, INT_MAX);
  return [=] {
    std::vector<std::string> sources;
    // Every operand but the last is a source; expected(2, INT_MAX) ensures there is at least one.
    for (auto it = operands->begin(); it + 1 != operands->end(); ++it) sources.push_back(UserPath(*it));
    const std::string dst = UserPath(operands->back());
    Type dst_type = TypeOf(dst);
    if (PinRefused()) return Fail("copy into", dst);
    // Several sources need an existing directory as the target; a single source may name a new
    // file or tree.
    if (sources.size() > 1 && dst_type != Type::kDir) return Fail("copy into", dst, "not a directory");
    bool into = dst_type == Type::kDir;
    int status = kExitOk;
    for (const std::string &src : sources) {
      if (tool_os::InterruptSignal() != 0) return kExitFailure;
      std::string target = dst;
      if (into) {
        // Copied into a directory, each source keeps its base name; a source with an empty one is
        // reported, and the rest go on.
        std::string name = Basename(src);
        if (name.empty()) {
          status = FailText("cannot copy " + Quote(src) + " into a directory: it has no name of its own");
          continue;
        }
        target = Join(dst, name);
      }
      Type t = TypeOf(src);
      if (PinRefused()) return Fail("copy", src);
      int r;
      // Directories are copied only with -r; CopyTree then creates the target itself.
      if (t == Type::kDir && !*recursive) {
        r = Fail("copy", src, "is a directory (use -r)");
      } else if (t == Type::kDir) {
        r = CopyTree(src, target);
      } else {
        r = CopyFile(src, target);
      }
      if (r != kExitOk) status = r;
      // A refused PIN stops the remaining sources; what was copied stays.
      if (PinRefused()) break;
    }
    return status;
  };
}

Action SetupRm(CLI::App *cmd) {
  auto paths = std::make_shared<std::vector<std::string>>();
  auto force = std::make_shared<bool>(false);
  cmd->add_flag("-f,--force", *force, "ignore files that do not exist (never a token that cannot be reached)");
  cmd->add_option("PATH", *paths, "files to erase: overwritten with zeros, then deleted")->required();
  return [=] {
    int status = kExitOk;
    for (const std::string &arg : *paths) {
      if (tool_os::InterruptSignal() != 0) return kExitFailure;
      std::string p = UserPath(arg);
      int r = kExitOk;
      // With a refused PIN no type probe is made. Any answer from CADB_is_dir but 1 counts as a
      // file, an unreachable path included; the checks below tell those cases apart.
      Type t = PinRefused() ? Type::kUnknown : Ask(CADB_is_dir, p) == 1 ? Type::kDir : Type::kFile;
      if (PinRefused()) {
        r = Fail("erase", p);
      } else if (t == Type::kDir) {
        r = Fail("erase", p, "is a directory (use rmdir)");
      } else if (!*force && Ask(CADB_file_exists, p) != 1) {
        ClearErrors();
        r = PinRefused() ? Fail("erase", p) : Fail("erase", p, WhyAbsent(p, false));
      } else {
        // The erase itself tells a missing file (done) from a token that
        // could not be reached (failed): -f leaves only the first alone.
        ClearErrors();
        if (CADB_erase_file(p.c_str()) != 1) r = Fail("erase", p);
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
    for (const std::string &arg : *paths) {
      if (tool_os::InterruptSignal() != 0) return kExitFailure;
      std::string p = UserPath(arg);
      ClearErrors();
      // A result other than 1 is the failure. Per its help text, the call also creates every
      // missing directory above the path.
      if (CADB_mkdir(p.c_str()) != 1) {
        std::string queue;
        int last_error = 0;
        TakeQueue(&queue, &last_error);
        std::string why;
        // Probes run only when the queue was not telling: an existing file of that name, or
        // otherwise the parent's reason.
        if (!NoteQueue(queue, last_error)) {
          if (Ask(CADB_is_file, p) == 1) {
            why = "a file of that name exists";
          } else {
            why = WhyParent(p);
          }
        }
        ClearErrors();
        status = FailQueued(queue, last_error, "create directory", p, why);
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
    for (const std::string &arg : *paths) {
      if (tool_os::InterruptSignal() != 0) return kExitFailure;
      std::string p = UserPath(arg);
      Type t = TypeOf(p);
      if (PinRefused()) {
        status = Fail("remove directory", p);
      } else if (t == Type::kFile) {
        status = Fail("remove directory", p, "not a directory");
      } else if (t != Type::kDir) {
        // An absent directory gets WhyAbsent's reason; a type that could not be learned gets an
        // empty reason.
        status = Fail("remove directory", p, t == Type::kAbsent ? WhyAbsent(p, true) : "");
      } else if (CADB_rmdir(p.c_str(), 0) != 1) {
        std::string queue;
        int last_error = 0;
        TakeQueue(&queue, &last_error);
        bool empty = false;
        // When the queue was not telling, the entries are counted. A successful count of zero
        // leaves the failure without a reason; any entry, or a failed count, gives "directory not
        // empty".
        if (!NoteQueue(queue, last_error)) {
          ClearErrors();
          int count = 0;
          empty = CADB_by_dir(p.c_str(), CADB_DIR_WITH_DIRS, CountEntry, &count) == 1 && count == 0;
        }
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
    // Output is gathered and written once at the end. Failed paths are reported along the way and
    // set the exit status, while the others still print.
    std::string text = *json ? "[" : "";
    bool first = true;
    for (const std::string &arg : *paths) {
      std::string p = UserPath(arg);
      Found f;
      f.path = p;
      Type t = TypeOf(p);
      // A refused PIN returns at once, and nothing gathered so far is printed.
      if (PinRefused()) return Fail("stat", p);
      if (t != Type::kDir && t != Type::kFile) {
        ClearErrors();
        status = Fail("stat", p, t == Type::kAbsent ? WhyAbsent(p, false) : "");
        continue;
      }
      f.dir = t == Type::kDir;
      f.dir_known = true;
      long long size = -1;
      // dir_known is already set, so Learn probes no type again and only asks the size of a file.
      Learn(&f, &size);
      if (*json) {
        text += first ? "\n" : ",\n";
        text += "  {\"path\": " + JsonString(SlashPath(p)) + ", \"type\": \"" + TypeName(f) +
                "\", \"size\": " + (size >= 0 ? std::to_string(size) : std::string("null")) + "}";
      } else {
        text += "path: " + Shown(p) + "\n";
        text += "type: " + TypeName(f) + "\n";
        // Directories get no size line; a file whose size could not be learned shows "unknown".
        if (!f.dir) text += "size: " + (size >= 0 ? std::to_string(size) : std::string("unknown")) + "\n";
      }
      first = false;
    }
    if (*json) text += first ? "]\n" : "\n]\n";
    if (!WriteAllFd(1, text.data(), text.size())) return FailStdout();
    return status;
  };
}

// One subcommand: its name, the help summary, and the setup that declares its options and returns
// the action to run.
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

// The actions are not run here. Each subcommand's callback hands its action, with the command's
// name, to choose.
void AddFileCommands(CLI::App *app, const Choose &choose) {
  for (const Command &c : kCommands) {
    CLI::App *cmd = app->add_subcommand(c.name, c.summary);
    Action action = c.setup(cmd);
    std::string name = c.name;
    cmd->callback([choose, action, name] { choose(action, name); });
  }
}

}  // namespace nordaio_tool
