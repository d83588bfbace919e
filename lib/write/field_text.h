// Header fields as the writer puts them out: names checked, values encoded
// (RFC 2047 words, RFC 2231 parameters), quoted where RFC 5322 needs it and
// folded at white space to 78 characters, never past 998.  Each call
// appends one complete field to `out`, its lines ended by "\n" only (the
// writer makes them its own line ends), and returns a MOX_WRITER_... code;
// on any code but MOX_WRITER_OK `out` is left as it was.
#ifndef MOX_WRITE_FIELD_TEXT_H
#define MOX_WRITE_FIELD_TEXT_H

#include <cstddef>
#include <cstdint>

#include "base/output.h"
#include "mox.h"

namespace mox_internal {

using FieldOut = Array<char>;

// MOX_WRITER_OK for a field name of printable ASCII without ":", not empty.
int field_name_check(const char *name);

int field_text(FieldOut &out, const char *name, const char *value);
int field_raw(FieldOut &out, const char *name, const char *value);
int field_addresses(FieldOut &out, const char *name, const char *list);
int field_mailbox(FieldOut &out, const char *name, const char *display, const char *address);
int field_message_ids(FieldOut &out, const char *name, const char *ids);
int field_date(FieldOut &out, const char *name, int64_t seconds, int32_t zone_minutes);

// A parameter of Content-Type or Content-Disposition, UTF-8 value.
struct FieldParam {
    const char *name;
    const char *value;
};
// MOX_WRITER_OK when mox_writer_type_param may take it (a token name, a
// value without CR, LF or NUL, UTF-8).
int field_param_check(const char *name, const char *value);
// MOX_WRITER_OK for "type/subtype", both tokens (RFC 2045 section 5.1).
int field_content_type_check(const char *type);
// "Name: value; p1=v1; p2*0*=utf-8''...": each parameter in the forms
// mox_writer_type_param describes.
int field_with_params(FieldOut &out, const char *name, const char *value, const FieldParam *params,
                      size_t count);

} // namespace mox_internal

#endif
