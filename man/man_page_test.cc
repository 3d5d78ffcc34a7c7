// The manual pages against the programs: every option (and every request word of the probe) in
// a usage text has an entry in its page, with the usage text's default, so that an option added
// to a program later cannot be left out of its page; and both pages pass mandoc's lint and render
// through man without a warning.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/config.h"
#include "probe/probe_options.h"
#include "testing/fd_capture.h"
#include "testing/subprocess.h"

namespace {

const std::string kManDir = RUVEX_MAN_DIR;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The arguments of a macro line: words split at blanks, a double-quoted group being one word.
std::vector<std::string> MacroArguments(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool inWord = false;
  for (size_t i = line.find(' '); i != std::string::npos && i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (c == ' ' && !quoted) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// A roff line as it reads on the page: .B and .I join their words with blanks, the alternating
// font macros (.BI, .BR, .IR, ...) without; \- is a hyphen.
std::string Rendered(const std::string& line) {
  std::string text = line;
  if (StartsWith(line, ".")) {
    const std::string macro = line.substr(1, line.find(' ') - 1);
    const std::vector<std::string> words = MacroArguments(line);
    const std::string separator = macro.size() == 1 ? " " : "";
    text.clear();
    for (const std::string& word : words) text += (text.empty() ? "" : separator) + word;
  }
  return ReplaceAll(text, "\\-", "-");
}

// One tagged paragraph of a page: its section, its head (the line after .TP or .TQ) as it reads,
// and the raw lines of its text.
struct Entry {
  std::string section;
  std::string head;
  std::string body;
};

std::vector<Entry> Entries(const std::string& roff) {
  std::vector<Entry> entries;
  std::string section;
  bool headNext = false;
  bool inBody = false;
  for (const std::string& line : Lines(roff)) {
    if (headNext) {
      entries.push_back({section, Rendered(line), ""});
      headNext = false;
      inBody = true;
    } else if (line == ".TP" || line == ".TQ") {
      headNext = true;
    } else if (StartsWith(line, ".SH ") || StartsWith(line, ".SS ") || line == ".PP") {
      if (StartsWith(line, ".SH ")) section = ReplaceAll(line.substr(4), "\"", "");
      inBody = false;
    } else if (inBody) {
      entries.back().body += line + "\n";
    }
  }
  return entries;
}

// The first word of a head or usage line: the option or request itself.
std::string FirstWord(const std::string& text) {
  const size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find(' ', begin) - begin);
}

// The options of a usage text: the first word of every line that starts with two blanks and a
// hyphen.
std::vector<std::string> UsageOptions(const std::string& usage) {
  std::vector<std::string> options;
  for (const std::string& line : Lines(usage)) {
    if (StartsWith(line, "  -")) options.push_back(FirstWord(line));
  }
  return options;
}

// The default a usage line names as one word, such as "INFO" in "(default: INFO)" or "5000" in
// "(default 5000, 0=infinite)"; empty when it names none, or names it in more words.
std::string UsageDefault(const std::string& usage, const std::string& option) {
  for (const std::string& line : Lines(usage)) {
    if (!StartsWith(line, "  " + option + " ")) continue;
    size_t at = line.find("(default");
    if (at == std::string::npos) return "";
    at += 8;
    if (at < line.size() && line[at] == ':') ++at;
    if (at >= line.size() || line[at] != ' ') return "";
    const size_t begin = at + 1;
    size_t end = begin;
    while (end < line.size() && (std::isupper(static_cast<unsigned char>(line[end])) != 0 ||
                                 std::isdigit(static_cast<unsigned char>(line[end])) != 0)) {
      ++end;
    }
    if (end == begin || end >= line.size() ||
        std::string(",:)").find(line[end]) == std::string::npos) {
      return "";
    }
    return line.substr(begin, end - begin);
  }
  return "";
}

// The entry of |section| whose head starts with |word|, or null.
const Entry* FindEntry(const std::vector<Entry>& entries, const std::string& section,
                       const std::string& word) {
  for (const Entry& entry : entries) {
    if (entry.section == section && Lower(FirstWord(entry.head)) == Lower(word)) return &entry;
  }
  return nullptr;
}

// Every usage option that the OPTIONS section leaves out, or documents without the usage text's
// default, each with what is wrong.
std::vector<std::string> OptionFaults(const std::string& usage, const std::string& page) {
  const std::vector<Entry> entries = Entries(page);
  std::vector<std::string> faults;
  for (const std::string& option : UsageOptions(usage)) {
    const Entry* entry = FindEntry(entries, "OPTIONS", option);
    const std::string value = UsageDefault(usage, option);
    if (entry == nullptr) {
      faults.push_back(option + ": no entry in OPTIONS");
    } else if (!value.empty() && entry->body.find("Default: " + value) == std::string::npos &&
               entry->body.find("Default:\n.BR " + value) == std::string::npos) {
      std::string fault = option;
      fault += ": the entry does not give the default ";
      fault += value;
      faults.push_back(fault);
    }
  }
  return faults;
}

std::string LauncherUsage() {
  FdCapture err(STDERR_FILENO);
  Config::printUsage("ruvexlauncher");
  return err.finish();
}

std::string ProbeUsage() {
  std::ostringstream out;
  PrintProbeUsage(out);
  return out.str();
}

std::string Page(const std::string& name) { return ReadFileText(kManDir + "/" + name); }

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(ManPage, FaultsAreFoundInASmallPage) {
  const std::string usage =
      "OPTIONS:\n"
      "  -quiet       Say less\n"
      "  -level <L>   Level (default: HIGH)\n"
      "  -limit <n>   Limit (default 20, 0=none)\n"
      "  -gone <x>    Not in the page\n";
  const std::string page =
      ".SH OPTIONS\n.TP\n.B \\-quiet\nSay less.\n"
      ".TP\n.BI \\-level \" level\"\nThe level.\nDefault:\n.BR HIGH .\n"
      ".TP\n.BI \\-limit \" n\"\nThe limit.\nDefault: 10.\n"
      ".SH ENVIRONMENT\n.TP\n.B \\-gone\nIn another section.\n";
  EXPECT_EQ(OptionFaults(usage, page),
            (std::vector<std::string>{"-limit: the entry does not give the default 20",
                                      "-gone: no entry in OPTIONS"}));
}

TEST(ManPage, LauncherPageHasEveryOptionOfTheUsageText) {
  const std::string usage = LauncherUsage();
  const std::vector<std::string> options = UsageOptions(usage);
  // The usage text was read: the required options are among those found.
  for (const char* option : {"-help", "-host", "-port", "-bin", "-connecttimeout"}) {
    EXPECT_NE(std::find(options.begin(), options.end(), option), options.end())
        << option << " not found in\n"
        << usage;
  }
  const std::string page = Page("ruvexlauncher.1");
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(Joined(OptionFaults(usage, page)), "");
}

TEST(ManPage, ProbePageHasEveryOptionAndRequestOfTheUsageText) {
  const std::string usage = ProbeUsage();
  const std::string page = Page("ruvexprobe.1");
  ASSERT_FALSE(page.empty());
  ASSERT_GE(UsageOptions(usage).size(), 4u) << usage;
  EXPECT_EQ(Joined(OptionFaults(usage, page)), "");

  // The request forms: the lines after "REQUEST is one of:", up to two blanks in a row, are
  // forms separated by ", ".
  const std::vector<Entry> entries = Entries(page);
  std::set<std::string> heads;
  for (const Entry& entry : entries) {
    if (entry.section == "REQUESTS") heads.insert(Lower(entry.head));
  }
  std::vector<std::string> forms;
  bool inRequests = false;
  for (const std::string& line : Lines(usage)) {
    if (line == "REQUEST is one of:") {
      inRequests = true;
      continue;
    }
    if (!inRequests) continue;
    std::string list = line.substr(2, line.find("  ", 2) - 2);
    for (size_t begin = 0; begin <= list.size();) {
      const size_t comma = list.find(", ", begin);
      forms.push_back(Lower(list.substr(begin, comma - begin)));
      if (comma == std::string::npos) break;
      begin = comma + 2;
    }
  }
  ASSERT_GE(forms.size(), 9u) << usage;
  for (const std::string& form : forms) {
    EXPECT_EQ(heads.count(form), 1u) << "no entry for \"" << form << "\" in REQUESTS";
  }
}

// mandoc's lint at the warning level and man's rendering with its warnings on say nothing about
// either page, and the page renders with its sections.
TEST(ManPage, PagesPassMandocLintAndRenderWithoutWarnings) {
  for (const char* name : {"ruvexlauncher.1", "ruvexprobe.1"}) {
    SCOPED_TRACE(name);
    const std::string path = kManDir + "/" + name;
    Subprocess lint;
    ASSERT_TRUE(lint.start({"/usr/bin/mandoc", "-T", "lint", "-W", "warning", path}))
        << lint.error();
    ASSERT_TRUE(lint.waitForExit(30000));
    EXPECT_EQ(lint.stdoutText() + lint.stderrText(), "");
    EXPECT_EQ(lint.exitCode(), 0);

    Subprocess render;
    ASSERT_TRUE(render.start({"/usr/bin/man", "--warnings", "-l", path},
                             {"MANWIDTH=80", "MANPAGER=cat", "PAGER=cat", "LC_ALL=C.UTF-8"}))
        << render.error();
    ASSERT_TRUE(render.waitForExit(30000));
    EXPECT_EQ(render.stderrText(), "");
    EXPECT_EQ(render.exitCode(), 0);
    const std::string text = render.stdoutText();
    for (const char* section : {"\nNAME\n", "\nSYNOPSIS\n", "\nDESCRIPTION\n", "\nOPTIONS\n",
                                "\nEXIT STATUS\n", "\nEXAMPLES\n"}) {
      EXPECT_NE(text.find(section), std::string::npos) << section << "in\n" << text;
    }
  }
}

}  // namespace
