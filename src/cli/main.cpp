// The quorvel command: encrypts and decrypts files in the Quorvel format,
// and makes key files. See command_line.h for the usage.
#include <cstdio>

#include "check.h"
#include "command_line.h"
#include "keygen.h"
#include "resources.h"
#include "progress.h"
#include "run.h"
#include "signals.h"

int main(int argc, char** argv) {
  using namespace quorvel::cli;
  const ParseResult parsed = ParseCommandLine(argc, argv);
  if (!parsed.ok) {
    std::fputs(UsageErrorText(parsed.error).c_str(), stderr);
    return kExitUsage;
  }

  const CommandLine& command = parsed.command;
  switch (command.mode) {
    case Mode::Help:
    case Mode::Version:
      std::fputs(command.mode == Mode::Help ? HelpText(AvailableCpus(), command.help_topic).c_str()
                                            : VersionText(),
                 stdout);
      if (std::fflush(stdout) != 0) {
        std::perror("quorvel: cannot write standard output");
        return kExitFailure;
      }
      return kExitSuccess;
    case Mode::Keygen:
      KeepOutOfCoreDumps();  // it holds the new key
      return RunKeygen(command);
    case Mode::Check:
      KeepOutOfCoreDumps();  // it holds the key
      return RunCheck(command);
    case Mode::Encrypt:
    case Mode::Decrypt:
    case Mode::Rekey:
      KeepOutOfCoreDumps();  // they hold the key and plain text
      InstallSignalCleanup();
      SetSignalCleanupHook(&EraseProgressLineFromSignal);
      return RunTransform(command);
  }
  return kExitFailure;
}
