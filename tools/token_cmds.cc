// Token subcommands of the nordaio tool:
//
//   nordaio token list [--json]     every reader of every family present
//   nordaio token PATH              presence, label and identifier
//   nordaio logout PATH             end the login to the token at PATH
//
// The library answers questions about one token path; it has no export
// that lists readers. `token list` therefore asks the vendor library that
// the nordaio library has loaded (the same module, never a second copy)
// for its readers, where the family's interface enumerates them, and asks
// the library about the path that names each reader.
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/bio/sdk_abi.h"
#include "include/nordaio.h"
#include "platform/tool_os.h"
#include "tools/tool.h"

namespace nordaio_tool {
namespace {

// The reader enumeration of the ruToken and eToken SDK client libraries
// (the vendors' records and function types, shared with the back-ends).
typedef SDK_HANDLE VendorHandle;
typedef SDK_READER_ENTRY VendorReader;
typedef SDK_enum_open_fn EnumOpenFn;
typedef SDK_reader_next_fn EnumNextFn;
typedef SDK_handle_fn EnumCloseFn;

struct Entry {
  std::string family;
  std::string reader;
  std::string path;    // the library path of the reader's root; empty: none
  int inserted = -1;   // 1 yes, 0 no, -1 unknown
  bool has_values = false;
  std::string label, id;
};

// One token value (label or identifier): its length first, then the value.
bool TokenValue(const std::string &path, bool label, std::string *out) {
  auto get = label ? CADB_token_get_label : CADB_token_get_id;
  int len = 0;
  if (get(path.c_str(), nullptr, &len) != 1 || len < 0 || len > 65536) return false;
  std::unique_ptr<char[]> buf(new char[static_cast<size_t>(len) + 1]());
  int size = len + 1;
  if (get(path.c_str(), buf.get(), &size) != 1) return false;
  if (size > len) size = len;
  // A NUL the vendor counted in the length is not part of the text.
  while (size > 0 && buf[static_cast<size_t>(size) - 1] == '\0') --size;
  out->assign(buf.get(), static_cast<size_t>(size));
  return true;
}

void Ask(Entry *e) {
  if (e->path.empty()) return;
  e->inserted = CADB_token_inserted(e->path.c_str()) == 1 ? 1 : 0;
  if (e->inserted == 1 && (KindOf(e->path) == Kind::kSdk || KindOf(e->path) == Kind::kP11)) {
    e->has_values = TokenValue(e->path, true, &e->label);
    e->has_values = TokenValue(e->path, false, &e->id) && e->has_values;
  }
  ClearErrors();
}

bool StartsWithNoCase(const std::string &s, const char *prefix) {
  size_t n = strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (tolower(static_cast<unsigned char>(s[i])) != tolower(static_cast<unsigned char>(prefix[i]))) return false;
  }
  return true;
}

// The readers of one SDK family, each with the path that names exactly it
// (empty when no path of the family can single it out).
void ListSdkFamily(const char *family, const char *module, const char *open_name, const char *next_name,
                   const char *close_name, std::string (*path_of)(const std::string &), std::vector<Entry> *out) {
  // The module the nordaio library loaded, if any; nothing is loaded here.
  void *m = tool_os::FindLoadedModule(module);
  if (m == nullptr) return;
  auto open = reinterpret_cast<EnumOpenFn>(tool_os::ModuleSymbol(m, open_name));
  auto next = reinterpret_cast<EnumNextFn>(tool_os::ModuleSymbol(m, next_name));
  auto close = reinterpret_cast<EnumCloseFn>(tool_os::ModuleSymbol(m, close_name));
  if (open == nullptr || next == nullptr || close == nullptr) return;
  VendorHandle en = 0;
  if (open(&en) < 0) return;
  for (int guard = 0; guard < 256; ++guard) {
    VendorReader r;
    memset(&r, 0, sizeof(r));
    if (next(en, &r) < 0) break;
    r.name[sizeof(r.name) - 1] = '\0';
    Entry e;
    e.family = family;
    e.reader = r.name;
    if (r.status != 0) e.path = path_of(e.reader);
    out->push_back(e);
  }
  close(en);
}

// "Aktiv Co. ruToken 1" is "ruToken 1:/".
std::string RutokenPath(const std::string &reader) {
  const char kPrefix[] = "Aktiv Co. ruToken ";
  if (!StartsWithNoCase(reader, kPrefix) || reader.find(':') != std::string::npos) return std::string();
  std::string q = reader.substr(sizeof(kPrefix) - 1);
  if (q.empty() || q[0] == ' ') return std::string();
  return "ruToken " + q + ":/";
}

// "AKS ifdh 0" is "AKS ifdh 0:/"; so is "Aladdin Token JC 1".
std::string EtokenPath(const std::string &reader) {
  if (reader.find(':') != std::string::npos) return std::string();
  if (StartsWithNoCase(reader, "AKS ifdh ") || StartsWithNoCase(reader, "Aladdin Token JC ")) return reader + ":/";
  return std::string();
}

// The tokens of the PKCS#11 module the library uses (NORDAIO_PKCS11_MODULE,
// else p11-kit's proxy), asked through the library's own module instance:
// proxies hand each caller of C_GetFunctionList a fresh list that only the
// library has initialised.
int NORDAIO_CALL OnePkcs11Token(const char *path, const char *, const char *, const char *description,
                                void *user) {
  auto *out = static_cast<std::vector<Entry> *>(user);
  Entry e;
  e.family = "PKCS11";
  e.reader = description;
  e.path = path;
  out->push_back(e);
  return 1;
}

void ListPkcs11(std::vector<Entry> *out) {
  CADB_pkcs11_list_tokens(OnePkcs11Token, out);
  ClearErrors();
}

std::vector<Entry> ListAll() {
  std::vector<Entry> out;
  if (tool_os::FindLoadedModule("ibfs32") != nullptr) {
    Entry e;
    e.family = "iButton";
    e.reader = "the adapter port the library chooses";
    e.path = "iButton:\\";
    e.inserted = CADB_is_dir(e.path.c_str()) == 1 ? 1 : 0;
    ClearErrors();
    out.push_back(e);
  }
  ListSdkFamily("ruToken", "rtapilt", "rtlOpenReadersEnum", "rtlGetNextReader_A", "rtlCloseReadersEnum",
                RutokenPath, &out);
  ListSdkFamily("eToken", "etsdk", "ETReadersEnumOpen", "ETReadersEnumNext", "ETReadersEnumClose", EtokenPath,
                &out);
  // The eToken R2 interface has no reader enumeration: the library asks
  // the readers AKS ifdh 0 to 9; those that hold a token are listed.
  if (tool_os::FindLoadedModule("etapi") != nullptr) {
    for (int i = 0; i < 10; ++i) {
      Entry e;
      e.family = "eTR2";
      e.reader = "AKS ifdh " + std::to_string(i);
      e.path = "eTR2 " + std::to_string(i) + ":\\";
      if (CADB_token_inserted(e.path.c_str()) == 1) {
        e.inserted = 1;
        out.push_back(e);
      }
      ClearErrors();
    }
  }
  ListPkcs11(&out);
  for (Entry &e : out) {
    if (e.family != "iButton" && e.family != "eTR2") Ask(&e);
  }
  return out;
}

int NORDAIO_CALL CountOne(const char *, void *user) {
  ++*static_cast<int *>(user);
  return 1;
}

std::string Yes(int v) { return v == 1 ? "yes" : v == 0 ? "no" : "unknown"; }

Action SetupTokenList(CLI::App *cmd) {
  auto json = std::make_shared<bool>(false);
  cmd->add_flag("--json", *json, "print a JSON array");
  return [=] {
    ClearErrors();
    std::vector<Entry> list = ListAll();
    if (*json) {
      std::string text = "[";
      for (size_t i = 0; i < list.size(); ++i) {
        const Entry &e = list[i];
        text += i == 0 ? "\n" : ",\n";
        text += "  {\"family\": " + JsonString(e.family) + ", \"reader\": " + JsonString(e.reader) +
                ", \"path\": " + (e.path.empty() ? std::string("null") : JsonString(SlashPath(e.path))) +
                ", \"token\": " + (e.inserted == 1 ? "true" : e.inserted == 0 ? "false" : "null") +
                ", \"label\": " + (e.has_values ? JsonString(e.label) : std::string("null")) +
                ", \"id\": " + (e.has_values ? JsonString(e.id) : std::string("null")) + "}";
      }
      text += list.empty() ? "]\n" : "\n]\n";
      if (!WriteAllFd(1, text.data(), text.size())) return FailStdout();
    } else if (list.empty()) {
      fprintf(stderr, "%s: no token family's vendor library is installed\n", g_command.c_str());
    } else {
      printf("%-8s %-7s %-24s %-16s %-16s %s\n", "FAMILY", "TOKEN", "PATH", "LABEL", "ID", "READER");
      for (const Entry &e : list) {
        printf("%-8s %-7s %-24s %-16s %-16s %s\n", e.family.c_str(), Yes(e.inserted).c_str(),
               e.path.empty() ? "-" : Shown(e.path).c_str(), e.has_values ? Escape(e.label).c_str() : "-",
               e.has_values ? Escape(e.id).c_str() : "-", Escape(e.reader).c_str());
      }
    }
    if (fflush(stdout) != 0) return FailText("cannot write to standard output");
    return kExitOk;
  };
}

Action SetupToken(CLI::App *cmd, std::shared_ptr<std::string> path) {
  return [=] {
    ClearErrors();
    if (!CADB_is_token(path->c_str())) {
      // "token lst": neither a token path nor a subcommand.
      fprintf(stderr, "%s: %s is no token path and no subcommand of 'token' (list)\n", g_command.c_str(),
              Quote(*path).c_str());
      fprintf(stderr, "Run 'nordaio token --help' for more.\n");
      return kExitUsage;
    }
    // The library tests no iButton: "yes" only when one answers here, and
    // otherwise "unknown" (an adapter may be busy), never "no".
    int state;
    if (KindOf(*path) == Kind::kIbutton) {
      // An entry listed from its root shows a device; an empty listing
      // does not tell an empty device from none.
      int entries = 0;
      state = Unreachable(*path).empty() &&
                      CADB_by_dir("iButton:\\", CADB_DIR_WITH_DIRS, CountOne, &entries) == 1 && entries > 0
                  ? 1
                  : -1;
    } else {
      state = CADB_token_inserted(path->c_str()) == 1 ? 1 : 0;
    }
    ClearErrors();
    bool inserted = state == 1;
    printf("path: %s\n", Shown(*path).c_str());
    printf("inserted: %s\n", Yes(state).c_str());
    if (KindOf(*path) == Kind::kSdk || KindOf(*path) == Kind::kP11) {
      std::string label, id;
      bool have_label = inserted && TokenValue(*path, true, &label);
      bool have_id = inserted && TokenValue(*path, false, &id);
      printf("label: %s\n", have_label ? Escape(label).c_str() : inserted ? "(unavailable)" : "(no token)");
      printf("id: %s\n", have_id ? Escape(id).c_str() : inserted ? "(unavailable)" : "(no token)");
    } else {
      printf("label: (not offered by this token family)\n");
      printf("id: (not offered by this token family)\n");
    }
    ClearErrors();
    if (fflush(stdout) != 0) return FailText("cannot write to standard output");
    return inserted ? kExitOk : kExitFailure;
  };
}

Action SetupLogout(CLI::App *cmd) {
  auto path = std::make_shared<std::string>();
  cmd->add_option("PATH", *path, "a token path")->required();
  return [=] {
    ClearErrors();
    if (!CADB_is_token(path->c_str())) return FailText(Quote(*path) + " is not a token path");
    if (KindOf(*path) == Kind::kEtr2) return FailText("the eToken R2 interface offers no logout");
    if (CADB_token_logout(path->c_str()) != 1) return Fail("log out of the token at", *path);
    ClearErrors();
    return kExitOk;
  };
}

}  // namespace

void AddTokenCommands(CLI::App *app, const Choose &choose) {
  CLI::App *token = app->add_subcommand(
      "token", "Show whether a token answers at PATH, its label and identifier; 'token list': all readers");
  auto path = std::make_shared<std::string>();
  token->add_option("PATH", *path, "a token path, e.g. \"ruToken:/\" or \"eToken 1:/\"");
  CLI::App *list = token->add_subcommand("list", "List every reader of every token family whose vendor library "
                                                 "is installed: token present?, label, identifier, path");
  token->require_subcommand(0, 1);
  Action list_action = SetupTokenList(list);
  list->callback([choose, list_action] { choose(list_action, "token list"); });
  Action token_action = SetupToken(token, path);
  token->callback([choose, token_action, list, path] {
    if (list->parsed()) return;
    if (path->empty()) throw CLI::RequiredError("PATH (or: token list)");
    choose(token_action, "token");
  });
  CLI::App *logout = app->add_subcommand("logout", "End the login to the token at PATH");
  Action logout_action = SetupLogout(logout);
  logout->callback([choose, logout_action] { choose(logout_action, "logout"); });
}

}  // namespace nordaio_tool
