// The older library's names of the error classes: the very same classes as
// the common core's, so catching one catches the other; and the older
// library's own CommandNotFoundException.
#pragma once

#include "zuvo_legacy/System/command_not_found_exception.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy {

using zuvo::BackendAuthenticationError;
using zuvo::BackendBadValueError;
using zuvo::BackendConfigurationError;
using zuvo::BackendError;
using zuvo::BackendIOError;
using zuvo::BackendMissingDataError;
using zuvo::BackendPermissionDeniedError;
using zuvo::BackendReferentialIntegrityError;
using zuvo::BackendTemporaryError;
using zuvo::BackendUnableToConnectError;
using zuvo::BackendUnaccomplishableError;
using zuvo::CanceledException;
using zuvo::LicenseConfigurationError;
using zuvo::LicenseMissingError;
using zuvo::RepositoryError;
using zuvo::ZuvoBackupBackendNotFound;
using zuvo::ZuvoBackupFileError;
using zuvo::ZuvoBackupFileNotFound;
using zuvo::ZuvoBadRpcError;
using zuvo::ZuvoError;
using zuvo::ZuvoProductOrderingError;
using zuvo::ZuvoRpcError;
using zuvo::ZuvoServiceAuthenticationError;
using zuvo::ZuvoServiceClientCertificateError;
using zuvo::ZuvoServiceConnectionError;
using zuvo::ZuvoServiceConnectionRefusedError;
using zuvo::ZuvoServiceTimeoutError;
using zuvo::ZuvoServiceVerificationError;

}  // namespace zuvo::legacy
