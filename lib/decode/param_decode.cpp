// Header parameters (RFC 2231) to UTF-8: the bytes as header/param_sections
// assembles them, converted once from the value's charset.
#include <cstring>

#include "base/internal.h"
#include "base/output.h"
#include "decode/charset_internal.h"
#include "header/param_sections.h"
#include "mox.h"

using namespace mox_internal;

extern "C" char *mox_param_decode(const mox_header *header, const char *name, size_t *length,
                                  int *flags)
{
    // f gathers flags from assembly and conversion, and reaches the caller's *flags only at the
    // end, where a null result reports MOX_DECODE_NO_MEMORY instead.
    int f = 0;
    if (flags != nullptr)
        *flags = 0;
    HeapOut raw;
    const ParamBytes found = param_bytes(header, name, raw, f);
    if (found.form == ParamBytes::Form::Absent) {
        // A missing parameter returns null with flags left at 0, unless the lookup itself ran out
        // of memory.
        if (found.no_memory && flags != nullptr)
            *flags = MOX_DECODE_NO_MEMORY;
        return nullptr;
    }
    HeapOut out;
    if (found.form == ParamBytes::Form::Assembled) {
        out.reserve(raw.length());
        // A label of zero length counts as no label, so those bytes are guessed rather than
        // converted.
        if (found.labelled && found.label_length != 0) {
            Charset cs = resolve_charset(found.label, found.label_length);
            if (cs.kind == CharsetKind::Guess)
                f |= MOX_DECODE_GUESSED;
            convert_append(out, cs, raw.data(), raw.length(), f);
        } else {
            guess_append(out, raw.data(), raw.length(), f);
        }
        // The converted bytes are kept only if assembly had all the memory it needed.
        if (found.no_memory)
            out.fail();
    } else {
        // A plain parameter without a value decodes as an empty string.
        const char *v = found.plain->value != nullptr ? found.plain->value : "";
        guess_append(out, reinterpret_cast<const uchar *>(v), std::strlen(v), f);
    }
    char *result = out.release(length);
    if (flags != nullptr)
        *flags = result != nullptr ? f : MOX_DECODE_NO_MEMORY;
    return result;
}
