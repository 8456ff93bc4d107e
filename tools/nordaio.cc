// nordaio: files, directories, key stores and tokens on the local disk and
// on hardware tokens, from the command line, through the library's public
// exports. `nordaio --help` lists the subcommands; each has --help.
//
// Exit status: 0 success, 1 failure, 2 bad usage. A failure prints one
// line, "nordaio CMD: cannot VERB 'PATH': CAUSE"; with -v the library's
// whole error queue comes first.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "include/nordaio.h"
#include "platform/tool_os.h"
#include "tools/tool.h"

#ifndef NORDAIO_VERSION
#define NORDAIO_VERSION "unknown"
#endif

using namespace nordaio_tool;

namespace {

const char kFooter[] =
    "Paths: a disk path, or a token path: iButton:\\DIR\\NAME.EXT, eTR2:\\aaaa\\a001,\n"
    "eToken:/a001, ruToken:/1a2b/a001 (reader names may follow the prefix, e.g.\n"
    "\"ruToken 1:/a001\"; `nordaio token list` shows them). '/' and '\\' both\n"
    "separate; paths have at most 259 characters. A disk path whose first name\n"
    "starts with a token family's name is written ./eToken/... .\n"
    "PKCS#11 tokens: \"PKCS11 LABEL:/dir/file\", PKCS11:/dir/file (the first token\n"
    "that holds it) or pkcs11:token=LABEL;object=%2Fdir%2Ffile; the module is\n"
    "NORDAIO_PKCS11_MODULE (absolute path), else p11-kit's proxy.\n"
    "PIN: --pin-fd N, else --pin-file FILE, else NORDAIO_PIN, else a prompt.\n"
    "Output: paths with '/'; control characters, bidirectional marks and bytes\n"
    "that are no UTF-8 escaped (\\n, \\033, \\u202e, \\xff), also in --json.\n"
    "Exit status: 0 success, 1 failure, 2 bad usage, 130/143 interrupted\n"
    "(SIGINT/SIGTERM end a command between two files, never inside a write).";

size_t Distance(const std::string &a, const std::string &b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The operands that are no option (nor an option's value): the
// subcommands the user meant, then their operands.
std::vector<std::string> Words(int argc, char **argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--pin-file" || a == "--pin-fd") {
      ++i;
      continue;
    }
    if (a == "--") break;
    if (!a.empty() && a[0] == '-' && a != "-") continue;
    words.push_back(a);
  }
  return words;
}

// After a usage error: the first word that names no subcommand where one
// is required, at any depth ("pse shw"), with the nearest one; empty when
// the subcommands were all known.
std::string UnknownCommand(CLI::App *app, const std::vector<std::string> &words) {
  CLI::App *cur = app;
  std::string chain;
  for (const std::string &w : words) {
    CLI::App *next = nullptr;
    for (CLI::App *sub : cur->get_subcommands({})) {
      if (sub->get_name() == w) next = sub;
    }
    if (next != nullptr) {
      cur = next;
      chain += w + " ";
      continue;
    }
    if (cur->get_subcommands({}).empty() || cur->get_require_subcommand_min() == 0) return std::string();
    std::string best;
    size_t best_distance = 3;
    for (const CLI::App *sub : cur->get_subcommands({})) {
      size_t d = Distance(w, sub->get_name());
      if (d < best_distance) {
        best_distance = d;
        best = sub->get_name();
      }
    }
    return "unknown command '" + Escape(chain + w) + "'" +
           (best.empty() ? std::string() : "; did you mean '" + chain + best + "'?");
  }
  return std::string();
}

// Help and version go to standard output: a full disk or a closed pipe
// there is a failure, as it is for every other output.
int Flushed(int code) {
  std::cout.flush();
  if (fflush(stdout) != 0 || ferror(stdout) || std::cout.fail()) {
    fprintf(stderr, "nordaio: cannot write to standard output: %s\n", strerror(errno));
    return kExitFailure;
  }
  return code;
}

}  // namespace

int nordaio_tool::ToolMain(int argc, char **argv) {
  tool_os::IgnoreBrokenPipe();
  CLI::App app{"nordaio " NORDAIO_VERSION ": files, directories and key stores on the disk and on hardware tokens",
               "nordaio"};
  app.footer(kFooter);
  app.set_version_flag("--version", "nordaio " NORDAIO_VERSION);
  app.require_subcommand(1);
  // -v, --pin-file and --pin-fd may also follow the subcommand.
  app.fallthrough();
  app.add_flag("-v,--verbose", g_verbose, "on a failure, print the library's whole error queue too");
  app.add_option("--pin-file", g_pin_options.file,
                 "file whose first line is the token PIN (a warning when others may read it)");
  app.add_option("--pin-fd", g_pin_options.fd, "read the token PIN from this open file descriptor (first line)")
      ->check(CLI::NonNegativeNumber);

  Action chosen;
  Choose choose = [&chosen](Action action, const std::string &name) {
    chosen = action;
    g_command = "nordaio " + name;
  };
  AddFileCommands(&app, choose);
  AddPseCommands(&app, choose);
  AddTokenCommands(&app, choose);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return Flushed(app.exit(e));
  } catch (const CLI::CallForAllHelp &e) {
    return Flushed(app.exit(e));
  } catch (const CLI::CallForVersion &e) {
    return Flushed(app.exit(e));
  } catch (const CLI::ParseError &e) {
    std::string unknown = UnknownCommand(&app, Words(argc, argv));
    if (!unknown.empty()) {
      fprintf(stderr, "nordaio: %s\n", unknown.c_str());
    } else {
      std::string what = e.what();
      while (!what.empty() && what.back() == '\n') what.pop_back();
      fprintf(stderr, "nordaio: %s\n", Escape(what).c_str());
    }
    fprintf(stderr, "Run 'nordaio --help' (or 'nordaio COMMAND --help') for more.\n");
    return kExitUsage;
  }
  if (!chosen) return kExitUsage;
  // Ctrl-C and SIGTERM end the command between two files, never inside a
  // write: nothing is left half written.
  tool_os::CatchInterrupts();
  int status;
  try {
    status = RunWithPin(g_pin_options, chosen);
  } catch (const std::exception &e) {
    fprintf(stderr, "%s: %s\n", g_command.c_str(), e.what());
    return kExitFailure;
  }
  int sig = tool_os::InterruptSignal();
  if (sig != 0) {
    fprintf(stderr, "%s: interrupted\n", g_command.c_str());
    return 128 + sig;
  }
  return status;
}
