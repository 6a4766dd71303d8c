// The admin tool's command tree: method, set, help, quit, exit, history,
// log and task. The shell finds a command by its name (the first word) and
// hands it the remaining words.
#pragma once

#include <string>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo::utils {

class Shell;

/// The message catalog of the tools ("zuvo-utils"), English as fallback.
std::string tr(std::string_view message);

class Command {
 public:
  explicit Command(std::string name) : name_(std::move(name)) {}
  virtual ~Command() = default;
  const std::string& getName() const { return name_; }
  virtual std::string getDescription() const { return {}; }
  /// Candidates for the word at `position` (1: the first word after the name).
  virtual std::vector<std::string> completion(const std::vector<std::string>& params, int position);
  virtual void help(Shell& shell);
  virtual void execute(Shell& shell, const std::vector<std::string>& params);
  /// The parameter names of the words, for redaction in logged command lines
  /// ("" where a word has no name).
  virtual std::vector<std::string> parameterNames(const std::vector<std::string>& params) const;

 private:
  std::string name_;
};

class CommandMethod : public Command {
 public:
  explicit CommandMethod(const List& interface);
  std::string getDescription() const override;
  void help(Shell& shell) override;
  std::vector<std::string> completion(const std::vector<std::string>& params, int position) override;
  void execute(Shell& shell, const std::vector<std::string>& params) override;
  std::vector<std::string> parameterNames(const std::vector<std::string>& params) const override;

 private:
  List interface_;
};

class CommandSet : public Command {
 public:
  CommandSet() : Command("set") {}
  std::string getDescription() const override;
  std::vector<std::string> completion(const std::vector<std::string>& params, int position) override;
  void execute(Shell& shell, const std::vector<std::string>& params) override;
};

class CommandHelp : public Command {
 public:
  CommandHelp() : Command("help") {}
  std::string getDescription() const override;
  void execute(Shell& shell, const std::vector<std::string>& params) override;
};

class CommandQuit : public Command {
 public:
  CommandQuit() : Command("quit") {}
  std::string getDescription() const override;
  void execute(Shell& shell, const std::vector<std::string>& params) override;

 protected:
  explicit CommandQuit(std::string name) : Command(std::move(name)) {}
};

class CommandExit : public CommandQuit {
 public:
  CommandExit() : CommandQuit("exit") {}
};

class CommandHistory : public Command {
 public:
  CommandHistory() : Command("history") {}
  std::string getDescription() const override;
  std::vector<std::string> completion(const std::vector<std::string>& params, int position) override;
  void execute(Shell& shell, const std::vector<std::string>& params) override;
};

class CommandLog : public Command {
 public:
  CommandLog() : Command("log") {}
  std::string getDescription() const override;
  std::vector<std::string> completion(const std::vector<std::string>& params, int position) override;
  void execute(Shell& shell, const std::vector<std::string>& params) override;
};

class CommandTask : public Command {
 public:
  CommandTask() : Command("task") {}
  std::string getDescription() const override;
  void help(Shell& shell) override;
  std::vector<std::string> completion(const std::vector<std::string>& params, int position) override;
  void execute(Shell& shell, const std::vector<std::string>& params) override;
  std::vector<std::string> parameterNames(const std::vector<std::string>& params) const override;
};

/// The method command's summary of the call: values joined by ", ", the
/// keyword map last, cut to 200 characters plus "..."; secrets redacted.
std::string callSummary(const List& args, const std::vector<std::string>& argNames, const Map& kwargs);

}  // namespace zuvo::utils
