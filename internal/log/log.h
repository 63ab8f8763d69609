#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace qelva::log {

// Which of the agent's lines a message is. A line on standard error is the
// same whatever its kind (the lines have no levels); a sink that has levels
// and numbered entries (the Windows Event Log) tells them apart by it.
enum class Kind {
    Line,           // any other line
    StartUp,        // "agent listening on ..."
    AcceptRetry,    // a connection could not be taken and is retried
    EncodeFailure,  // a reply could not be written
    SetUpFailure,   // a part of the service's set-up failed; it runs without it
    Fatal,          // serving failed and the agent ends
};

// Writes one line to standard error: local date and time, the message, and a
// line feed unless the message already ends with one. Safe from any thread;
// lines never interleave.
void Printf(std::string_view message, Kind kind = Kind::Line);

// Sends each later message to `sink` instead of standard error: its kind and
// the message alone, without the time stamp or the line feed a line adds. For
// a destination that stamps its own entries (the Windows Event Log, in service
// mode). Set once at start-up, before anything else logs; calls stay
// serialised.
void SetSink(std::function<void(Kind kind, std::string_view message)> sink);

// `value` as one token of a log line: in double quotes, with every byte that
// could end the line, be taken for another field or hide what follows written
// as an escape, so that no value, whoever chose it, can forge a line. Kept as
// they are: printable ASCII and valid UTF-8 of visible characters. Written as
// \" and \\: the quote and the backslash; as \n, \r, \t: those controls; as
// \xHH: every other control byte and DEL, and each byte of invalid UTF-8; as
// \u{HHHH}: the C1 controls, the line and paragraph separators and the
// bidirectional controls, which terminals and log viewers act on.
std::string Quote(std::string_view value);

// The exact bytes Printf writes for `message` made at local time `when`.
std::string formatLine(const std::tm& when, std::string_view message);

}  // namespace qelva::log
