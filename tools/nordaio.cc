// nordaio: files, directories, key stores and tokens on the local disk and
// on hardware tokens, from the command line, through the library's public
// exports. `nordaio --help` lists the subcommands; each has --help.
//
// Exit status: 0 success, 1 failure, 2 bad usage. A failure prints one
// line, "nordaio CMD: cannot VERB 'PATH': CAUSE"; with -v the library's
// whole error queue comes first.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <CLI/CLI.hpp>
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
    "Exit status: 0 success, 1 failure, 2 bad usage.";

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

// The first operand that is no option (nor an option's value): the
// subcommand the user meant.
std::string FirstWord(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--pin-file" || a == "--pin-fd") {
      ++i;
      continue;
    }
    if (!a.empty() && a[0] == '-') continue;
    return a;
  }
  return std::string();
}

}  // namespace

int main(int argc, char **argv) {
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
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    std::string word = FirstWord(argc, argv);
    bool known = word.empty();
    for (const CLI::App *sub : app.get_subcommands({})) {
      if (sub->get_name() == word) known = true;
    }
    if (!known) {
      std::string best;
      size_t best_distance = 3;
      for (const CLI::App *sub : app.get_subcommands({})) {
        size_t d = Distance(word, sub->get_name());
        if (d < best_distance) {
          best_distance = d;
          best = sub->get_name();
        }
      }
      fprintf(stderr, "nordaio: unknown command '%s'%s\n", Escape(word).c_str(),
              best.empty() ? "" : ("; did you mean '" + best + "'?").c_str());
    } else {
      std::string what = e.what();
      while (!what.empty() && what.back() == '\n') what.pop_back();
      fprintf(stderr, "nordaio: %s\n", Escape(what).c_str());
    }
    fprintf(stderr, "Run 'nordaio --help' (or 'nordaio COMMAND --help') for more.\n");
    return kExitUsage;
  }
  if (!chosen) return kExitUsage;
  try {
    return RunWithPin(g_pin_options, chosen);
  } catch (const std::exception &e) {
    fprintf(stderr, "%s: %s\n", g_command.c_str(), e.what());
    return kExitFailure;
  }
}
