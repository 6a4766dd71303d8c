/*
 * Checks what the error classes show and how they can be caught: their text and debug form, the
 * fields some of them carry, the branches of the class tree, the choice of class from an errno,
 * and the stack trace taken at the throw. The trace tests switch source places on through a
 * process-wide setting and put it back off, so that other tests see the default form. Some
 * expected strings hold the names of the tests and of this source file, and change with them.
 */
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/stack_trace.hpp"

#include <gtest/gtest.h>

namespace zuvo {
namespace {

TEST(ErrorText, DescriptionAndMessage) {
  EXPECT_EQ(ZuvoError().text(), "Zuvo error");
  EXPECT_EQ(ZuvoError("x").text(), "Zuvo error: x");
  // A Value of 0 counts as a message: it is shown as "0" and not dropped as an empty one.
  EXPECT_EQ(ZuvoError(Value(0)).text(), "Zuvo error: 0");
  EXPECT_EQ(BackendMissingDataError("No matching host ids found").text(),
            "Backend missing data error: No matching host ids found");
  EXPECT_EQ(BackendUnableToConnectError("db").text(), "Backend I/O error: db");
  EXPECT_EQ(ZuvoServiceVerificationError().text(), "Zuvo service verification error");
  // what() carries the full text with the description, the same form that text() gives.
  EXPECT_EQ(std::string(ZuvoBackupBackendNotFound("x").what()), "Zuvo backend not found in backup: x");
  // This class puts no description before its message.
  EXPECT_EQ(CanceledException("stop").text(), "stop");
}

TEST(ErrorText, OrderingErrorShowsRequirementsOnlyWithMessage) {
  List reqs{Value("a"), Value("b")};
  EXPECT_EQ(ZuvoProductOrderingError("loop", reqs).text(),
            "A condition for ordering cannot be fulfilled: loop (['a', 'b'])");
  // An empty message drops the requirements as well, leaving the bare description without a colon.
  EXPECT_EQ(ZuvoProductOrderingError("", reqs).text(), "A condition for ordering cannot be fulfilled");
  EXPECT_EQ(ZuvoProductOrderingError("loop").text(), "A condition for ordering cannot be fulfilled: loop");
  EXPECT_EQ(ZuvoProductOrderingError("loop", reqs).debugForm(), "<ZuvoProductOrderingError(\"loop\", ['a', 'b'])>");
}

TEST(ErrorText, DebugForm) {
  // The debug form quotes the message; without a message the parentheses go too.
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
  // An ASSERT, because the next check dereferences the optional and must not run when it is empty.
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ((*r.response)["error"], Value("boom"));
}

// Tells whether a handler for Caught takes a thrown Thrown. The catch-all turns a mismatch into
// false, so that the exception does not leave the helper. Thrown must be constructible from a
// string literal.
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
  // The inner parentheses keep the comma between the template arguments from splitting the macro's
  // argument in two.
  EXPECT_TRUE((caughtAs<BackendUnableToConnectError, BackendIOError>()));
  EXPECT_TRUE((caughtAs<BackendUnableToConnectError, ZuvoError>()));
  // One class is reachable through the service branch and the backend branch, so handlers written
  // for either of them take it.
  EXPECT_TRUE((caughtAs<ZuvoServiceClientCertificateError, ZuvoServiceAuthenticationError>()));
  EXPECT_TRUE((caughtAs<ZuvoServiceClientCertificateError, BackendAuthenticationError>()));
  EXPECT_TRUE((caughtAs<ZuvoServiceClientCertificateError, ZuvoServiceError>()));
  EXPECT_TRUE((caughtAs<ZuvoServicePermissionError, BackendPermissionDeniedError>()));
  EXPECT_TRUE((caughtAs<ZuvoServiceTimeoutError, ZuvoServiceConnectionError>()));
  EXPECT_TRUE((caughtAs<ZuvoServiceUnavailableError, ZuvoServiceConnectionError>()));
  // A cancellation stands outside the ZuvoError tree, so code that handles ZuvoError lets it pass
  // through.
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
    // The errno picks the class thrown: ENOENT gives FileNotFoundError, EACCES below gives
    // PermissionError. An exception of another class would miss the handler and fail the test.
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

// By default a frame is its function's name alone; with source places on
// (debug levels) it also gives the file and line of the call.
TEST(ErrorKinds, TraceNamesTheThrowingFunction) {
  // GoogleTest builds the class name from suite and test name, so renaming this test means
  // changing this string.
  const std::string body = "  at zuvo::{anon}::ErrorKinds_TraceNamesTheThrowingFunction_Test::TestBody";
  for (bool places : {false, true}) {
    setTraceSourcePlaces(places);
    try {
      throw RuntimeError("x");
    } catch (const Exception& e) {
      const std::string trace = e.trace();
      // The innermost frame comes last: this test's body, not the error's constructor.
      const std::string last = trace.substr(trace.rfind("  at "));
      if (places)
        EXPECT_TRUE(last.starts_with(body + " (tests/zuvocommon/exceptions_test.cpp:")) << trace;
      else
        EXPECT_EQ(last, body + "\n") << trace;
      // Addresses and the frames of the standard library and of GoogleTest must be absent from the
      // whole trace, not just from its last frame.
      for (const char* noise : {"0x", "std::", "testing::"})
        EXPECT_EQ(trace.find(noise), std::string::npos) << noise << "\n" << trace;
    }
  }
  setTraceSourcePlaces(false);
}

// A call inlined into its caller is a frame of its own at the debug levels:
// the inlined function (by its bare name where it has no linkage name) at
// the line that threw, its caller at the line of the call.
int g_throwLine = 0;
int g_callLine = 0;
// The attribute forces inlining even without optimisation; otherwise the function would be an
// ordinary frame and the test would not reach the inlined case.
[[gnu::always_inline]] inline void throwFromInlined(int code) {
  // The + 1 names the next line, so the throw must stay directly below; a line put between them
  // breaks the expected trace.
  g_throwLine = __LINE__ + 1;
  if (code != 0) throw RuntimeError("inlined");
}
[[gnu::noinline]] void callInlined(int code) {
  g_callLine = __LINE__ + 1;
  throwFromInlined(code);
  // Reached when nothing was thrown. After a throw g_callLine still holds the line of the call,
  // which the test reads.
  g_callLine = 0;
}

TEST(ErrorKinds, TraceShowsInlinedCallsAtTheirLines) {
  setTraceSourcePlaces(true);
  std::string trace;
  try {
    callInlined(1);
  } catch (const Exception& e) {
    trace = e.trace();
  }
  // Switched off before the checks, since a failing ASSERT leaves the test at once.
  setTraceSourcePlaces(false);
  const std::string file = " (tests/zuvocommon/exceptions_test.cpp:";
  // Outer frames come first, so the caller stands above the function inlined into it.
  const std::string expected = "  at zuvo::{anon}::callInlined" + file + std::to_string(g_callLine) + ")\n" +
                               "  at throwFromInlined" + file + std::to_string(g_throwLine) + ")\n";
  // Without this guard the unsigned subtraction below could wrap round, and substr would throw.
  ASSERT_GE(trace.size(), expected.size()) << trace;
  EXPECT_EQ(trace.substr(trace.size() - expected.size()), expected) << trace;
  EXPECT_NE(trace.find("  at zuvo::{anon}::ErrorKinds_TraceShowsInlinedCallsAtTheirLines_Test::TestBody" + file),
            std::string::npos)
      << trace;
}

TEST(ErrorKinds, ShortFunctionNames) {
  // Return types, parameters, template arguments, trailing qualifiers, clone marks and ABI tags
  // go; scopes and operator names stay. In "operator< <int>" the first "<" belongs to the name and
  // the second opens the template arguments, so the result ends in "operator<".
  const std::pair<const char*, const char*> cases[] = {
      {"void zuvo::a::f<int>(int) const", "zuvo::a::f"},
      {"zuvo::utils::dispatch(std::basic_string_view<char, std::char_traits<char> >, "
       "std::span<zuvo::utils::ToolRow const, 18446744073709551615ul>)",
       "zuvo::utils::dispatch"},
      {"zuvo::utils::processMain(int, char**)::{lambda()#1}::operator()() const",
       "zuvo::utils::processMain::{lambda#1}::operator()"},
      {"zuvo::(anonymous namespace)::helper(int)", "zuvo::{anon}::helper"},
      {"zuvo::Value::operator<(zuvo::Value const&) const", "zuvo::Value::operator<"},
      {"zuvo::operator<<(std::ostream&, zuvo::Value const&)", "zuvo::operator<<"},
      {"bool zuvo::operator< <int>(zuvo::X<int> const&, zuvo::X<int> const&)", "zuvo::operator<"},
      {"std::vector<int, std::allocator<int> >::push_back(int const&)", "std::vector::push_back"},
      {"zuvo::Foo::~Foo()", "zuvo::Foo::~Foo"},
      {"zuvo::x(int) [clone .cold]", "zuvo::x"},
      {"std::__cxx11::basic_string<char>&& zuvo::g<std::string>()", "zuvo::g"},
      {"main", "main"},
      {"zuvo::utils::askPassword[abi:cxx11]()", "zuvo::utils::askPassword"},
      {"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > "
       "zuvo::common::client::{anon}::forceZuvoHostKey[abi:cxx11](zuvo::Value const&)",
       "zuvo::common::client::{anon}::forceZuvoHostKey"},
      {"zuvo::Holder[abi:cxx11]::get[abi:v2]() const", "zuvo::Holder::get"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shortFunctionName(in), out) << in;
}

}  // namespace
}  // namespace zuvo
