// The tools' one command-line option parser (a thin wrapper; the parser
// library stays inside options.cpp).
//
// Options are declared with their names ("-a,--address"), a help text and a
// target that receives the value. parse() fills the targets; a rejected
// command line prints the usage and the error on standard error and throws
// ExitRequest{2}; the help and version options print their text on standard
// output and throw ExitRequest{0}.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zuvo::utils {

class OptionParser {
 public:
  /// `program`: the name in the usage line; `description`: text under it.
  OptionParser(std::string program, std::string description = {});
  ~OptionParser();
  OptionParser(const OptionParser&) = delete;
  OptionParser& operator=(const OptionParser&) = delete;

  /// Options declared after this call are listed under `title` ("" for the
  /// default group).
  void group(std::string title);

  /// A switch without a value.
  void flag(const std::string& names, bool* target, const std::string& help);
  /// A switch that may be repeated: every occurrence adds 1 to `target`.
  void count(const std::string& names, int* target, const std::string& help);
  /// An option with a text value; `valueName` is shown in the help ("FILE").
  void option(const std::string& names, std::optional<std::string>* target, const std::string& help,
              const std::string& valueName = {});
  /// An option with a whole number between `min` and `max`.
  void option(const std::string& names, std::optional<int>* target, const std::string& help, int min, int max,
              const std::string& valueName = {});
  /// The version option: prints `text` and a line break, exit code 0.
  void version(const std::string& names, const std::string& text, const std::string& help);
  /// The flags named (by their long names, "--raw-output") exclude each other.
  void exclusive(const std::vector<std::string>& longNames);

  /// Every word from the first non-option word on (also words that begin
  /// with "-") goes into `target`; options must stand before it.
  void rest(const std::string& name, std::vector<std::string>* target, const std::string& help);

  /// Replaces the help option (default "-h,--help", exit code 0): `names`
  /// print the help text and end with `exitCode`.
  void helpFlag(const std::string& names, const std::string& help, int exitCode = 0);
  /// A text shown under the heading of the group `title` in the help.
  void groupDescription(const std::string& title, const std::string& description);
  /// The option named (by its long name) accepts only the given values;
  /// `aliases` maps further accepted values to the value stored.
  void choices(const std::string& longName, const std::vector<std::string>& allowed,
               const std::vector<std::pair<std::string, std::string>>& aliases = {});
  /// An optional positional word (at most one), shown in the help as `name`.
  void positional(const std::string& name, std::optional<std::string>* target, const std::string& help);

  /// Parses the arguments after the program name.
  void parse(const std::vector<std::string>& args);

  /// The help text.
  std::string help() const;

  /// A command word with options and words of its own (at most one command
  /// per command line); declare them on the parser returned, which belongs
  /// to this one.
  OptionParser& command(const std::string& name, const std::string& help);
  /// The command given on the parsed command line ("" when none).
  std::string chosenCommand() const;
  /// An option that may be given several times; each value is appended.
  void repeated(const std::string& names, std::vector<std::string>* target, const std::string& help,
                const std::string& valueName = {});
  /// An option whose value may be left out: then `target` gets `whenLeftOut`.
  void optionalValue(const std::string& names, std::optional<std::string>* target, const std::string& help,
                     const std::string& whenLeftOut, const std::string& valueName = {});
  /// Between `min` and `max` positional words (options may stand between).
  void words(const std::string& name, std::vector<std::string>* target, const std::string& help, int min,
             int max);
  /// The help option prints `text` instead of a generated help.
  void fixedHelp(std::string text);
  /// Rejects the command line after parsing (a check of the caller's own):
  /// the usage and `message` on standard error, ExitRequest{2}.
  [[noreturn]] void error(const std::string& message) const;

 private:
  struct Impl;
  explicit OptionParser(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zuvo::utils
