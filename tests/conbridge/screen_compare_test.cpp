// The headless terminal's cases: for each line of screen_cases.txt a root
// with vtermd and the case's settings, a real account, and the driver
// (screen_compare.py), which logs in with telnet and compares the screen
// with a local pseudo-terminal of the same size cell by cell.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vtermd_fixture.h"

namespace vtermdtest {
namespace {

struct ScreenCase {
  std::string name;
  std::vector<std::pair<std::string, unsigned long>> settings;
};

std::vector<ScreenCase> ReadCases() {
  std::vector<ScreenCase> cases;
  std::ifstream in(SCREEN_CASES);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    ScreenCase c;
    std::string size, term, settings;
    if (!(fields >> c.name) || c.name[0] == '#' || !(fields >> size >> term >> settings)) continue;
    std::istringstream list(settings == "-" ? "" : settings);
    for (std::string s; std::getline(list, s, ',');) {
      size_t eq = s.find('=');
      if (eq != std::string::npos) c.settings.emplace_back(s.substr(0, eq), std::stoul(s.substr(eq + 1)));
    }
    cases.push_back(c);
  }
  return cases;
}

void PrintTo(const ScreenCase &c, std::ostream *out) { *out << c.name; }

class HeadlessTerminal : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(HeadlessTerminal, ShowsWhatALocalTerminalShows) {
  const ScreenCase &c = GetParam();
  // One account for every case: each case's root is its own.
  const std::string name = "tvtestwd9";
  testsupport::Account account = testsupport::EnsureTestAccount(name, PasswordOf(name));
  VtermdRoot root;
  for (const auto &[setting, value] : c.settings) root.SetSetting(setting, value);
  root.InstallAndStart();
  testsupport::ChildResult run = testsupport::RunProgram(
      {"/usr/bin/python3", SCREEN_DRIVER, SCREEN_CASES, c.name, std::to_string(root.port()), account.name,
       account.password},
      "", 0, std::chrono::seconds(120));
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, HeadlessTerminal, ::testing::ValuesIn(ReadCases()),
                         [](const ::testing::TestParamInfo<ScreenCase> &p) {
                           std::string n;
                           for (char ch : p.param.name) n += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

}  // namespace
}  // namespace vtermdtest
