// How accept failures are told apart on Windows: each failure of the
// connection being accepted has two forms, the Win32 code that an accept
// completed through the completion port carries and the WSAE... code of the
// same failure from a Winsock call. Neither form may end serving.

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "internal/http/net.h"

namespace qelva::http::net {
namespace {

using boost::system::error_code;

enum class Kind { Transient, Temporary, Fatal };

Kind kindOf(const error_code& ec) {
    if (isTransientAcceptError(ec)) return Kind::Transient;
    if (isTemporaryAcceptError(ec)) return Kind::Temporary;
    return Kind::Fatal;
}

error_code win32Error(int code) { return error_code(code, boost::system::system_category()); }

struct TwinRow {
    const char* name;
    long win32;
    int winsock;
};

class Twins : public ::testing::TestWithParam<TwinRow> {};

TEST_P(Twins, AreNeverFatalAndClassedAlike) {
    const Kind win32 = kindOf(win32Error(static_cast<int>(GetParam().win32)));
    const Kind winsock = kindOf(win32Error(GetParam().winsock));
    EXPECT_NE(win32, Kind::Fatal);
    EXPECT_EQ(win32, winsock);
}

// The kernel's statuses for a connection lost before its accept, in their
// Win32 form (as the completion port reports them) beside their Winsock form.
INSTANTIATE_TEST_SUITE_P(
    Rows, Twins,
    ::testing::Values(TwinRow{"ResetBeforeAccept", ERROR_NETNAME_DELETED, WSAECONNRESET},
                      TwinRow{"Aborted", ERROR_CONNECTION_ABORTED, WSAECONNABORTED},
                      TwinRow{"NetworkUnreachable", ERROR_NETWORK_UNREACHABLE, WSAENETUNREACH},
                      TwinRow{"HostUnreachable", ERROR_HOST_UNREACHABLE, WSAEHOSTUNREACH},
                      TwinRow{"PortUnreachable", ERROR_PORT_UNREACHABLE, WSAECONNRESET},
                      TwinRow{"TimedOut", ERROR_SEM_TIMEOUT, WSAETIMEDOUT},
                      TwinRow{"Refused", ERROR_CONNECTION_REFUSED, WSAECONNREFUSED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AcceptErrors, AsiosOwnMappingOfAResetIsNotFatal) {
    // Asio turns ERROR_NETNAME_DELETED into connection_aborted.
    EXPECT_NE(kindOf(boost::asio::error::connection_aborted), Kind::Fatal);
    EXPECT_NE(kindOf(boost::asio::error::connection_reset), Kind::Fatal);
}

TEST(AcceptErrors, ShortagesAreRetriedAfterAPause) {
    for (const int code : {WSAEMFILE, WSAENOBUFS, int{ERROR_NOT_ENOUGH_MEMORY}, int{ERROR_NO_SYSTEM_RESOURCES}}) {
        EXPECT_EQ(kindOf(win32Error(code)), Kind::Temporary) << code;
    }
}

TEST(AcceptErrors, ListenerFailuresEndServing) {
    // A closed listener completes its accept as aborted; retrying it would
    // spin for ever.
    for (const int code : {int{ERROR_OPERATION_ABORTED}, WSAENOTSOCK, WSAEINVAL, int{ERROR_INVALID_HANDLE}}) {
        EXPECT_EQ(kindOf(win32Error(code)), Kind::Fatal) << code;
    }
    EXPECT_EQ(kindOf(boost::asio::error::operation_aborted), Kind::Fatal);
}

}  // namespace
}  // namespace qelva::http::net
