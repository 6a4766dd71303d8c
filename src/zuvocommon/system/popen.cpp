#include "zuvocommon/system/popen.hpp"

#include "zuvocommon/system/platform.hpp"
#include "zuvocommon/system/windows_services.hpp"

namespace zuvo::common {

subprocess::Process Popen(const subprocess::Argv& argv, subprocess::StartOptions options,
                          const SessionOptions& session) {
  checkSessionOptions(session);
  const bool sessionEnvironment =
      is_windows() && session.session_id.value_or(0) != 0 && session.session_env.value_or(true);
  const ChildEnvironment given = options.env ? *options.env : sessionEnvironment ? ChildEnvironment{} : programEnvironment();
  options.env = popenEnvironment(given, session);
  // On Windows the platform starts the child; the session markers that
  // popenEnvironment() added lead it to the session-aware creation, which
  // takes them out again.
  if (is_windows()) return subprocess::Process(windows::services().startProcess(argv, options));
  return subprocess::start(argv, options);
}

}  // namespace zuvo::common
