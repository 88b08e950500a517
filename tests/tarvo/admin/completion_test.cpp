// The bash completion file of the packages, loaded by a real bash and driven
// the way bash drives it (COMP_WORDS, COMP_CWORD), against the programs' own
// --help.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

using tarvo_test::CommandResult;
using Words = std::set<std::string>;

// The path points into the source tree, so an installed copy of the completion file isn't what
// gets tested.
const std::string COMPLETION = std::string(TARVO_TEST_SOURCE_DIR) + "/packaging/bash-completion/tarvo";

// What the completion function registered for words[0] offers for the last word.
Words complete(const std::vector<std::string>& words) {
  // Bash prints the registration as "complete -F _tarvo_admin tarvo-admin"; the two expansions cut
  // everything through "-F " and then everything after the next blank, leaving the function's
  // name. After the shift the positional parameters are just the words, so the last one has index
  // $# - 1. Exit codes 3, 4 and 5 tell a file that can't be loaded from a missing registration and
  // a failing function.
  const char* script =
      "source \"$1\" || exit 3; shift\n"
      "registered=$(complete -p \"$1\") || exit 4\n"
      "fn=${registered##* -F }; fn=${fn%% *}\n"
      "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE}\n"
      "\"$fn\" \"$1\" \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD - 1]}\" || exit 5\n"
      "for w in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$w\"; done\n";
  // The startup files are left out so that the user's own completions can't affect the result. The
  // second "bash" fills $0, which makes the completion file $1 and the words the arguments after
  // it.
  std::vector<std::string> argv{"bash", "--norc", "--noprofile", "-c", script, "bash", COMPLETION};
  argv.insert(argv.end(), words.begin(), words.end());
  CommandResult r = tarvo_test::run_command(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Words out;
  std::istringstream in(r.out);
  // Collecting into a set makes the comparison ignore order and repeats. With nothing offered the
  // script prints nothing and the set stays empty.
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

TEST(Completion, TheFileRegistersBothPrograms) {
  CommandResult r =
      tarvo_test::run_command({"bash", "--norc", "--noprofile", "-c",
                               "source \"$1\" && complete -p tarvo-ex-api tarvo-admin", "bash", COMPLETION});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "complete -F _tarvo_ex_api tarvo-ex-api\ncomplete -F _tarvo_admin tarvo-admin\n");
}

TEST(Completion, CompletesCommandsOptionsAndFiles) {
  tarvo_test::TempDir dir;
  // File completion looks at the real file system, so the file has to exist before the cases run.
  tarvo_test::write_file(dir / "config.ini", "");
  // The last word is the one being completed, and an empty one means the cursor stands after a
  // blank. Options ahead of the command, with their values, must be skipped: in "--config x.ini
  // store workflow" the file name is not a command. A free value such as a worker id gets no
  // offers.
  const struct {
    std::vector<std::string> words;
    Words expected;
  } cases[] = {
      {{"tarvo-admin", "qu"}, {"queue"}},
      {{"tarvo-admin", "-v", "queue", "d"}, {"delete"}},
      {{"tarvo-admin", "--config", "x.ini", "store", "workflow", ""}, {"show", "list"}},
      {{"tarvo-admin", "--ver"}, {"--verbose", "--version"}},
      {{"tarvo-admin", "delay", "put", "job-1", "--w"}, {"--worker-id"}},
      {{"tarvo-admin", "delay", "ready", "--worker-id", ""}, {}},
      {{"tarvo-admin", "store", "workflow", "list", "--l"}, {"--limit"}},
      {{"tarvo-admin", "queue", "count", ""}, {}},
      {{"tarvo-admin", "--config", dir / "conf"}, {dir / "config.ini"}},
      {{"tarvo-ex-api", "--c"}, {"--config", "--check-config"}},
      {{"tarvo-ex-api", "--config", dir / "con"}, {dir / "config.ini"}},
      {{"tarvo-ex-api", ""}, {"--config", "--check-config", "--version", "--help"}},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets make an empty last word visible in a failure message.
    for (const auto& w : c.words) shown += "[" + w + "]";
    EXPECT_EQ(complete(c.words), c.expected) << shown;
  }
}

// The commands and long options of each command of tarvo-admin's --help.
struct Help {
  Words commands, options;
};

// Reads the help text by its layout: an unindented line ending in a colon opens a section, and a
// line indented by exactly two blanks is an entry in it.
Help help_of(const std::vector<std::string>& path) {
  std::vector<std::string> argv{TARVO_ADMIN_PATH};
  argv.insert(argv.end(), path.begin(), path.end());
  argv.push_back("--help");
  CommandResult r = tarvo_test::run_command(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Help h;
  std::string section;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == ':' && line[0] != ' ') {
      section = line;
      continue;
    }
    // Deeper indentation is skipped as the continuation of a description. The size test comes
    // first so that line[2] exists.
    if (line.rfind("  ", 0) != 0 || line.size() < 3 || line[2] == ' ') continue;
    // From a line such as "  -v,--verbose  text" this takes "-v,--verbose", which is split at the
    // comma below to keep "--verbose". If no blank follows, find gives npos and substr stops at
    // the end of the line.
    const std::string first = line.substr(2, line.find(' ', 2) - 2);
    if (section == "Subcommands:") h.commands.insert(first);
    if (section == "Options:") {
      std::istringstream names(first);
      for (std::string name; std::getline(names, name, ',');)
        if (name.rfind("--", 0) == 0) h.options.insert(name);
    }
  }
  return h;
}

TEST(Completion, OffersWhatTarvoAdminsHelpLists) {
  // The list is kept by hand: a new command needs a line here, or its own options and subcommands
  // are not compared.
  const std::vector<std::vector<std::string>> paths = {
      {},
      {"queue"},
      {"queue", "count"},
      {"queue", "list"},
      {"queue", "next"},
      {"queue", "put"},
      {"queue", "delete"},
      {"queue", "reset"},
      {"job"},
      {"job", "show"},
      {"delay"},
      {"delay", "put"},
      {"delay", "ready"},
      {"delay", "clear"},
      {"store"},
      {"store", "workflow"},
      {"store", "workflow", "show"},
      {"store", "workflow", "list"},
      {"store", "jobspec"},
      {"store", "jobspec", "show"},
      {"store", "jobspec", "ids"},
      {"store", "raw"},
      {"store", "raw", "show"},
      {"db"},
      {"db", "init"},
  };
  for (const auto& path : paths) {
    std::string shown = "tarvo-admin";
    for (const auto& w : path) shown += " " + w;
    const Help h = help_of(path);
    std::vector<std::string> words{"tarvo-admin"};
    words.insert(words.end(), path.begin(), path.end());
    words.push_back("");
    EXPECT_EQ(complete(words), h.commands) << shown;
    // Only the last word changes, from empty to "--", which turns the request from commands to
    // long options. That is why help_of drops the short ones.
    words.back() = "--";
    EXPECT_EQ(complete(words), h.options) << shown;
  }
  // The root's commands are really there: the parse of the help found them.
  EXPECT_EQ(help_of({}).commands, (Words{"queue", "job", "delay", "store", "db"}));
}

}  // namespace
