// mimecompose --from-json: the message a mimejson record describes.
#ifndef MOX_PROGRAMS_MIMECOMPOSE_RECORD_H
#define MOX_PROGRAMS_MIMECOMPOSE_RECORD_H

#include <string>

#include "mimecompose/compose.h"

namespace mimecompose {

// Reads all of fd into `text`; false with a diagnostic when reading fails.
bool read_record(int fd, std::string &text);

// The message a record (one JSON object as mimejson writes it) describes:
// its address fields, subject, date and message ids, the text and HTML
// bodies from its bodyValues, and its attachments from the files in
// `parts` (NULL: left out, each with a warning).  false with a diagnostic
// when the record cannot be read so.
bool message_from_record(const std::string &text, const char *parts, Message &message);

// An RFC 3339 date as mimejson writes it ("2026-12-14T04:05:06+01:00",
// "...Z", "...-00:00"): the seconds since the epoch and the offset in
// minutes east of UTC; `unknown_zone` for "-00:00" (RFC 3339 section
// 4.3).  false when it is no such date.
bool parse_rfc3339(const std::string &text, int64_t &seconds, int32_t &zone, bool &unknown_zone);

} // namespace mimecompose

#endif
