// Key-store subcommands of the nordaio tool:
//
//   nordaio pse show DIR            which of the four PSE files exist, sizes
//   nordaio pse copy SRC DST        read a PSE from SRC, write it to DST
//
// The tool is an application like any other: it uses the library's
// exports, and for the PSE context the crypto library norda that the
// library has bound (the same loaded module, never a second copy).
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include "crypto/nordaio/norda_abi.h"
#include "include/nordaio.h"
#include "platform/tool_os.h"
#include "tools/tool.h"

namespace nordaio_tool {
namespace {

// The longest PSE directory from which the library composes file paths.
constexpr size_t kPseDirMax = 247;

// The four files of a PSE directory, by the storage class of the directory.
const char *const *PseNames(const std::string &dir) {
  static const char *const kDisk[4] = {"mk.db3", "masks.db3", "kek.opq", "rand.opq"};
  static const char *const kIbutton[4] = {"mk  .001", "mask.001", "kek .001", "rand.001"};
  static const char *const kToken[4] = {"a001", "b001", "c001", "d001"};
  switch (KindOf(dir)) {
    case Kind::kIbutton:
      return kIbutton;
    case Kind::kDisk:
    case Kind::kP11:  // PKCS#11 tokens keep the disk names
      return kDisk;
    default:
      return kToken;
  }
}

const char *const kComponents[4] = {"master key", "masks", "key-encryption key", "random state"};

std::string Join(const std::string &dir, const char *name) {
  if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) return dir + name;
  return dir + "/" + name;
}

// Refuses what the library could not use as a PSE directory.
bool CheckDir(const std::string &verb, const std::string &dir, int *status) {
  if (dir.empty()) {
    *status = FailText("an empty path names no directory");
    return false;
  }
  if (dir.size() > kPseDirMax) {
    ClearErrors();
    *status = Fail(verb, dir, "a PSE directory path has at most " + std::to_string(kPseDirMax) + " characters");
    return false;
  }
  std::string unreachable = Unreachable(dir);
  if (!unreachable.empty()) {
    ClearErrors();
    *status = Fail(verb, dir, unreachable);
    return false;
  }
  return true;
}

// ---- The crypto library's context functions -----------------------------------------

struct Norda {
  norda_PSE_CTX_free_fn free_ctx = nullptr;
  norda_PSE_CTX_set_path_fn set_path = nullptr;
};

// The crypto library the nordaio library has bound: the loaded module,
// looked up by name without loading anything.
bool BindNorda(Norda *n) {
  void *m = tool_os::FindLoadedModule("norda");
  if (m == nullptr) return false;
  n->free_ctx = reinterpret_cast<norda_PSE_CTX_free_fn>(tool_os::ModuleSymbol(m, "PSE_CTX_free"));
  n->set_path = reinterpret_cast<norda_PSE_CTX_set_path_fn>(tool_os::ModuleSymbol(m, "PSE_CTX_set_path"));
  return n->free_ctx != nullptr && n->set_path != nullptr;
}

// ---- Subcommands ----------------------------------------------------------------------

Action SetupPseShow(CLI::App *cmd) {
  auto dir = std::make_shared<std::string>();
  cmd->add_option("DIR", *dir, "PSE directory on disk or on a token")->required();
  cmd->add_option("--pin-file", g_pin_options.file, "file whose first line is the token PIN");
  return [=] {
    ClearErrors();
    int status = kExitOk;
    if (!CheckDir("show", *dir, &status)) return status;
    const char *const *names = PseNames(*dir);
    printf("%s\n", Shown(*dir).c_str());
    for (int k = 0; k < 4; ++k) {
      std::string path = Join(*dir, names[k]);
      Type t = TypeOf(path);
      if (PinRefused()) return Fail("show", path);
      if (t == Type::kAbsent) {
        printf("  %-10s %-19s absent\n", names[k], kComponents[k]);
        continue;
      }
      long long size = SizeOf(path);
      if (PinRefused()) return Fail("show", path);
      if (size >= 0)
        printf("  %-10s %-19s %lld bytes\n", names[k], kComponents[k], size);
      else
        printf("  %-10s %-19s present, size unknown\n", names[k], kComponents[k]);
    }
    ClearErrors();
    if (fflush(stdout) != 0) return FailText("cannot write to standard output");
    return kExitOk;
  };
}

Action SetupPseCopy(CLI::App *cmd) {
  auto src = std::make_shared<std::string>();
  auto dst = std::make_shared<std::string>();
  auto force = std::make_shared<bool>(false);
  cmd->add_option("SRC_DIR", *src, "PSE directory to read")->required();
  cmd->add_option("DST_DIR", *dst, "directory to write the PSE to")->required();
  cmd->add_option("--pin-file", g_pin_options.file, "file whose first line is the token PIN");
  cmd->add_flag("-f,--force", *force, "replace a key store that DST_DIR already holds");
  return [=] {
    ClearErrors();
    int status = kExitOk;
    if (!CheckDir("read the key store in", *src, &status) || !CheckDir("write the key store to", *dst, &status))
      return status;
    Norda norda;
    if (!BindNorda(&norda)) {
      const char *why = NDLIB_attach_error();
      return FailText(why != nullptr ? why : "the crypto library norda is not loaded (is it installed beside nordaio?)");
    }
    // Never overwrite a key store by accident: its keys would be lost.
    if (!*force) {
      const char *const *names = PseNames(*dst);
      for (int k = 0; k < 4; ++k) {
        std::string path = Join(*dst, names[k]);
        if (Ask(CADB_file_exists, path) == 1 || PinRefused()) {
          if (PinRefused()) return Fail("write the key store to", *dst);
          ClearErrors();
          return FailText(Quote(*dst) + " already holds a key store (" + Escape(names[k]) +
                          " exists); use --force to replace it");
        }
      }
    }
    ClearErrors();
    PSE_CTX *ctx = PSE_CTX_new();
    if (ctx == nullptr) return FailText("cannot create a PSE context");
    struct Release {
      Norda &n;
      PSE_CTX *c;
      ~Release() { n.free_ctx(c); }
    } release{norda, ctx};
    if (norda.set_path(ctx, src->c_str()) == 0) return FailText("cannot set the PSE directory");
    if (PSE_CTX_read(ctx) != 1) return Fail("read the key store in", *src);
    if (norda.set_path(ctx, dst->c_str()) == 0) return FailText("cannot set the PSE directory");
    if (PSE_CTX_write(ctx) != 1) {
      return Fail("write the key store to", *dst, "failed; files written before the failure stay");
    }
    ClearErrors();
    printf("copied the key store from %s to %s\n", Shown(*src).c_str(), Shown(*dst).c_str());
    if (fflush(stdout) != 0) return FailText("cannot write to standard output");
    return kExitOk;
  };
}

struct Sub {
  const char *name;
  const char *summary;
  Action (*setup)(CLI::App *);
};

}  // namespace

void AddPseCommands(CLI::App *app, const Choose &choose) {
  CLI::App *pse = app->add_subcommand("pse", "Key stores (PSE): show the files of one, copy one");
  pse->require_subcommand(1);
  const Sub pse_subs[] = {
      {"show", "Show which of a PSE directory's four files exist and their sizes (never contents)",
       SetupPseShow},
      {"copy", "Copy a key store from one directory to another (disk and tokens)", SetupPseCopy},
  };
  for (const Sub &s : pse_subs) {
    CLI::App *cmd = pse->add_subcommand(s.name, s.summary);
    Action action = s.setup(cmd);
    std::string full = std::string("pse ") + s.name;
    cmd->callback([choose, action, full] { choose(action, full); });
  }
}

}  // namespace nordaio_tool
