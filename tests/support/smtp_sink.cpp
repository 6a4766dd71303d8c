/*
 * Runs the SMTP sink script as a child process and reads its findings back from a JSON Lines file
 * in a temporary directory. Both public queries go through records(), which reads and decodes the
 * whole file again, so a result covers what the script had written by then.
 */
#include "support/smtp_sink.hpp"

#include <filesystem>
#include <sstream>

#include "zuvocommon/utils/json.hpp"

namespace zuvo::test {

SmtpSink::SmtpSink(const SmtpSinkOptions& options) {
  std::vector<std::string> argv{ZUVO_TEST_PYTHON, std::string(ZUVO_TEST_SOURCE_DIR) + "/support/smtp_sink.py",
                                "--record", dir_ / "records.jsonl"};
  if (options.refuseEhlo) argv.push_back("--refuse-ehlo");
  if (!options.cert.empty()) argv.insert(argv.end(), {"--cert", options.cert, "--key", options.key});
  if (options.login) argv.insert(argv.end(), {"--user", options.login->first, "--password", options.login->second});
  if (options.authWithoutTls) argv.push_back("--auth-without-tls");
  if (options.noAuth) argv.push_back("--no-auth");
  process_ = std::make_unique<ReadyProcess>(argv, dir_ / "smtp_sink.log", "SMTP sink");
}

List SmtpSink::records() const {
  List out;
  // No file yet counts as nothing recorded: the list is empty instead of the read failing.
  if (!std::filesystem::exists(dir_ / "records.jsonl")) return out;
  std::istringstream lines(readFile(dir_ / "records.jsonl"));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.push_back(json_decode(line));
  // File order is kept, so mails() lists the mails in the order they were written.
  return out;
}

List SmtpSink::mails() const {
  List out;
  for (const auto& r : records())
    if (r["event"].asText() == "mail") out.push_back(r);
  return out;
}

int SmtpSink::connections() const {
  int n = 0;
  for (const auto& r : records())
    if (r["event"].asText() == "connect") ++n;
  return n;
}

}  // namespace zuvo::test
