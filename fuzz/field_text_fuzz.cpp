// The writer's header-field text on any value: the first byte picks the
// field kind, the rest is the value.  A refused value leaves the output as
// it was; a written field has "\n"-ended lines of at most 998 characters
// whose continuations begin with white space, no CR and no encoded word
// over 75 characters; and the library's readers give the value back
// (unstructured text exactly, the emails of an address list, a parameter).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "exact.h"
#include "mox.h"
#include "write/field_text.h"

namespace {

using mox_internal::FieldOut;
using mox_internal::FieldParam;

// words: the value has no text of its own that looks like an encoded word.
void check_form(const FieldOut &out, bool words)
{
    const std::string field(out.data(), out.size());
    if (field.empty() || field.back() != '\n' || field.find('\r') != std::string::npos)
        abort();
    size_t start = 0;
    bool first = true;
    while (start < field.size()) {
        const size_t end = field.find('\n', start);
        if (end - start > 998)
            abort();
        if (!first && (end == start || (field[start] != ' ' && field[start] != '\t') ||
                       field.find_first_not_of(" \t", start) >= end))
            abort(); // a continuation: white space, then something else
        first = false;
        start = end + 1;
    }
    if (!words)
        return;
    for (size_t at = field.find("=?utf-8?"); at != std::string::npos;
         at = field.find("=?utf-8?", at + 1)) {
        const size_t close = field.find("?=", at + 10);
        if (close == std::string::npos || close + 2 - at > 75)
            abort();
    }
}

// The value after "Name:", unfolded.
std::string value_of(const FieldOut &out)
{
    std::string field(out.data(), out.size());
    field = field.substr(field.find(':') + 1);
    std::string value;
    for (char c : field)
        if (c != '\n')
            value += c;
    return value;
}

std::string trimmed(const std::string &text)
{
    const size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    return text.substr(b, text.find_last_not_of(" \t") + 1 - b);
}

std::string decoded(const std::string &text)
{
    size_t length = 0;
    char *words = mox_decode_words(text.data(), text.size(), &length, nullptr);
    if (words == nullptr)
        abort();
    std::string out(words, length);
    free(words);
    return out;
}

std::vector<std::string> emails(const std::string &list)
{
    std::vector<std::string> out;
    mox_mailbox_list *parsed = mox_mailbox_list_parse(list.data(), list.size());
    if (parsed == nullptr)
        abort();
    for (uint64_t i = 0; i < parsed->count; ++i)
        out.push_back(parsed->mailboxes[i].email);
    mox_mailbox_list_free(parsed);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t kind = data[0] % 5;
    std::vector<char> text = moxfuzz::exact_text(data + 1, size - 1);
    const char *value = text.data();
    const std::string given(value); // up to a NUL, as the calls read it
    FieldOut out;
    int code = MOX_WRITER_OK;
    switch (kind) {
    case 0:
        code = mox_internal::field_text(out, "Subject", value);
        break;
    case 1:
        code = mox_internal::field_raw(out, "X-Raw", value);
        break;
    case 2:
        code = mox_internal::field_addresses(out, "To", value);
        break;
    case 3:
        code = mox_internal::field_mailbox(out, "From", value, "a@example.org");
        break;
    case 4: {
        const FieldParam params[] = {{"charset", "utf-8"}, {"filename", value}};
        code = mox_internal::field_with_params(out, "Content-Disposition", "attachment", params, 2);
        break;
    }
    }
    if (code != MOX_WRITER_OK) {
        if (out.size() != 0 || code < MOX_WRITER_BAD_NAME || code > MOX_WRITER_NO_MEMORY)
            abort();
        // Text is refused only for a line break or bytes that are not UTF-8.
        if (kind == 0 && code != MOX_WRITER_NO_MEMORY &&
            given.find_first_of("\r\n") == std::string::npos &&
            mox_internal::utf8_valid(reinterpret_cast<const unsigned char *>(given.data()),
                                     given.size()))
            abort();
        return 0;
    }
    check_form(out, kind == 0 || kind == 3 || kind == 4);
    switch (kind) {
    case 0:
        if (trimmed(decoded(value_of(out))) != trimmed(given))
            abort();
        break;
    case 1:
        // An empty value keeps its blank too.
        if (value_of(out) != " " + given)
            abort();
        break;
    case 2:
        if (emails(value_of(out)) != emails(given))
            abort();
        break;
    case 3: {
        std::vector<std::string> got = emails(value_of(out));
        if (got.size() != 1 || got[0] != "a@example.org")
            abort();
        break;
    }
    case 4: {
        mox_header *header = mox_header_parse(("Content-Disposition:" + value_of(out)).c_str());
        if (header == nullptr)
            abort();
        size_t length = 0;
        char *read = mox_param_decode(header, "filename", &length, nullptr);
        if (read == nullptr || std::string(read, length) != given)
            abort();
        free(read);
        mox_header_free(header);
        break;
    }
    }
    return 0;
}
