// The only translation unit that includes the option-parser library.
#include "zuvoutils/options.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::utils {

struct OptionParser::Impl {
  CLI::App app;
  std::string program;
  std::string groupTitle;

  Impl(std::string prog, std::string description) : app(std::move(description), prog), program(std::move(prog)) {
    app.positionals_at_end(true);
    app.set_help_flag("-h,--help", "Show this help message and exit");
  }

  CLI::Option* place(CLI::Option* opt) {
    if (!groupTitle.empty()) opt->group(groupTitle);
    return opt;
  }

  [[noreturn]] void reject(const std::string& message) {
    const std::string help = app.help();
    auto at = help.find("Usage:");
    std::string usage = at == std::string::npos ? std::string() : help.substr(at, help.find('\n', at) - at);
    std::fprintf(stderr, "%s\n%s: error: %s\n", usage.c_str(), program.c_str(), message.c_str());
    std::fflush(stderr);
    throw ExitRequest{2};
  }
};

OptionParser::OptionParser(std::string program, std::string description)
    : impl_(std::make_unique<Impl>(std::move(program), std::move(description))) {}

OptionParser::~OptionParser() = default;

void OptionParser::group(std::string title) { impl_->groupTitle = std::move(title); }

void OptionParser::flag(const std::string& names, bool* target, const std::string& help) {
  impl_->place(impl_->app.add_flag(names, *target, help));
}

void OptionParser::option(const std::string& names, std::optional<std::string>* target, const std::string& help,
                          const std::string& valueName) {
  auto* opt = impl_->app.add_option_function<std::string>(
      names, [target](const std::string& v) { *target = v; }, help);
  if (!valueName.empty()) opt->type_name(valueName);
  impl_->place(opt);
}

void OptionParser::option(const std::string& names, std::optional<int>* target, const std::string& help, int min,
                          int max, const std::string& valueName) {
  auto* opt = impl_->app.add_option_function<int>(
      names, [target](int v) { *target = v; }, help);
  opt->check(CLI::Range(min, max));
  if (!valueName.empty()) opt->type_name(valueName);
  impl_->place(opt);
}

void OptionParser::version(const std::string& names, const std::string& text, const std::string& help) {
  impl_->place(impl_->app.set_version_flag(names, text, help));
}

void OptionParser::exclusive(const std::vector<std::string>& longNames) {
  std::vector<CLI::Option*> opts;
  for (const auto& name : longNames) opts.push_back(impl_->app.get_option(name));
  for (auto* a : opts)
    for (auto* b : opts)
      if (a != b) a->excludes(b);
}

void OptionParser::rest(const std::string& name, std::vector<std::string>* target, const std::string& help) {
  impl_->app.add_option(name, *target, help)->allow_extra_args();
}

void OptionParser::parse(const std::vector<std::string>& args) {
  // The library takes the arguments in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    impl_->app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << impl_->app.help() << std::flush;
    throw ExitRequest{0};
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n" << std::flush;
    throw ExitRequest{0};
  } catch (const CLI::ParseError& e) {
    impl_->reject(e.what());
  }
}

std::string OptionParser::help() const { return impl_->app.help(); }

}  // namespace zuvo::utils
