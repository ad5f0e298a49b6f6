// Subcommands of the korvanta command that live outside main.cpp, and the helpers they share with it.
#ifndef KORVANTA_CLI_COMMANDS_H
#define KORVANTA_CLI_COMMANDS_H

#include <string>
#include <vector>

namespace korvanta_cli {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Print the message (and the usage text) to standard error and give the exit status.
int Usage(const char* message);
int Fail(const std::string& file, const std::string& reason);

struct InspectArgs {
  std::vector<std::string> files;
  bool json = false;
  bool quiet = false;
  std::string window;  // X,Y,W,H
  std::string level;   // empty: 0
};

int InfoCommand(const InspectArgs& a);
int ThumbnailCommand(const InspectArgs& a);
int ExtractCommand(const InspectArgs& a);

}  // namespace korvanta_cli

#endif
