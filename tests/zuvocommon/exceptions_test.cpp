#include "zuvocommon/exceptions.hpp"

#include <gtest/gtest.h>

namespace zuvo {
namespace {

TEST(ErrorText, DescriptionAndMessage) {
  EXPECT_EQ(ZuvoError().text(), "Zuvo error");
  EXPECT_EQ(ZuvoError("x").text(), "Zuvo error: x");
  EXPECT_EQ(ZuvoError(Value(0)).text(), "Zuvo error: 0");
  EXPECT_EQ(BackendMissingDataError("No matching host ids found").text(),
            "Backend missing data error: No matching host ids found");
  EXPECT_EQ(BackendUnableToConnectError("db").text(), "Backend I/O error: db");
  EXPECT_EQ(ZuvoServiceVerificationError().text(), "Zuvo service verification error");
  EXPECT_EQ(std::string(ZuvoBackupBackendNotFound("x").what()), "Zuvo backend not found in backup: x");
  EXPECT_EQ(CanceledException("stop").text(), "stop");
}

TEST(ErrorText, OrderingErrorShowsRequirementsOnlyWithMessage) {
  List reqs{Value("a"), Value("b")};
  EXPECT_EQ(ZuvoProductOrderingError("loop", reqs).text(),
            "A condition for ordering cannot be fulfilled: loop (['a', 'b'])");
  EXPECT_EQ(ZuvoProductOrderingError("", reqs).text(), "A condition for ordering cannot be fulfilled");
  EXPECT_EQ(ZuvoProductOrderingError("loop").text(), "A condition for ordering cannot be fulfilled: loop");
  EXPECT_EQ(ZuvoProductOrderingError("loop", reqs).debugForm(), "<ZuvoProductOrderingError(\"loop\", ['a', 'b'])>");
}

TEST(ErrorText, DebugForm) {
  EXPECT_EQ(ZuvoRpcError("bad").debugForm(), "<ZuvoRpcError(\"bad\")>");
  EXPECT_EQ(ZuvoRpcError().debugForm(), "<ZuvoRpcError>");
}

TEST(ErrorFields, ServiceErrorsKeepTheirFields) {
  ZuvoServiceUnavailableError e("busy", 503, std::string(), 12.5);
  EXPECT_EQ(e.status_code, 503);
  EXPECT_EQ(e.content, std::string());
  EXPECT_EQ(e.until, 12.5);
  EXPECT_EQ(e.text(), "Zuvo service unavailable error: busy");
  ZuvoRpcError r("x", Value::map({{"error", "boom"}}));
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ((*r.response)["error"], Value("boom"));
}

template <class Thrown, class Caught>
bool caughtAs() {
  try {
    throw Thrown("m");
  } catch (const Caught&) {
    return true;
  } catch (...) {
    return false;
  }
}

TEST(ErrorTree, CatchByBranch) {
  EXPECT_TRUE((caughtAs<BackendUnableToConnectError, BackendIOError>()));
  EXPECT_TRUE((caughtAs<BackendUnableToConnectError, ZuvoError>()));
  EXPECT_TRUE((caughtAs<ZuvoServiceClientCertificateError, ZuvoServiceAuthenticationError>()));
  EXPECT_TRUE((caughtAs<ZuvoServiceClientCertificateError, BackendAuthenticationError>()));
  EXPECT_TRUE((caughtAs<ZuvoServiceClientCertificateError, ZuvoServiceError>()));
  EXPECT_TRUE((caughtAs<ZuvoServicePermissionError, BackendPermissionDeniedError>()));
  EXPECT_TRUE((caughtAs<ZuvoServiceTimeoutError, ZuvoServiceConnectionError>()));
  EXPECT_TRUE((caughtAs<ZuvoServiceUnavailableError, ZuvoServiceConnectionError>()));
  EXPECT_FALSE((caughtAs<CanceledException, ZuvoError>()));
  EXPECT_FALSE((caughtAs<ValueError, ZuvoError>()));
  EXPECT_TRUE((caughtAs<KeyError, LookupError>()));
  EXPECT_TRUE((caughtAs<FileNotFoundError, OSError>()));
  EXPECT_FALSE((caughtAs<ZuvoServiceAuthenticationError, ZuvoServiceConnectionError>()));
}

TEST(ErrorKinds, KindNamesAndErrno) {
  EXPECT_EQ(ZuvoServiceClientCertificateError().kindName(), "ZuvoServiceClientCertificateError");
  EXPECT_EQ(ValueError("x").kindName(), "ValueError");
  try {
    OSError::raiseFromErrno(ENOENT, "/nope");
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(e.errnum(), ENOENT);
    EXPECT_EQ(e.text(), "[Errno 2] No such file or directory: '/nope'");
  }
  try {
    OSError::raiseFromErrno(EACCES);
  } catch (const PermissionError& e) {
    EXPECT_EQ(e.kindName(), "PermissionError");
  }
}

TEST(ErrorKinds, TraceNamesTheThrowingFunction) {
  try {
    throw RuntimeError("x");
  } catch (const Exception& e) {
    EXPECT_FALSE(e.trace().empty());
  }
}

}  // namespace
}  // namespace zuvo
