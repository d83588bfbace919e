// One logical header line -> mox_header: name, value, raw text and the
// value cut into ';'-separated parameters.
//
// The line is stripped of comments once; everything after that is done by
// writing NUL bytes into that working copy, so nothing is copied until it
// is kept in the record.  Malformed text is never an error: a line that is
// not a header gives a record with every field NULL.

#include <cstdlib>

#include "alloc.h"
#include "internal.h"
#include "mox.h"
#include "strings_internal.h"

namespace {

using mox_internal::CString;
using mox_internal::is_blank;

// An unquoted string worth keeping, or NULL for an empty result (or when
// memory ran out: the parameter or value is then simply missing).
CString unquoted_nonempty(const char *text)
{
    CString result(mox_unquote(text));
    if (result && *result == '\0')
        result.reset();
    return result;
}

// One ';'-separated item, already cut out of the working copy (writable,
// NUL-terminated).  Appends at most one parameter.
void add_item(mox_header *header, char *item, char *end)
{
    while (item < end && is_blank(*item))
        ++item;
    while (end > item && is_blank(end[-1]))
        --end;
    *end = '\0';
    if (item == end)
        return;

    char *sign = mox_find_unquoted(item, '=', nullptr);
    if (*sign == '\0') {
        CString value = unquoted_nonempty(item);
        if (!value)
            return;
        mox_param *param = mox_param_append(&header->params_tail);
        if (param != nullptr)
            param->value = value.release();
        return;
    }

    char *name_end = sign;
    while (name_end > item && is_blank(name_end[-1]))
        --name_end;
    if (name_end == item)
        return; // "=v": no name, nothing to keep
    *name_end = '\0';
    *sign = '\0';
    char *value_text = sign + 1;
    // Exactly one blank after the sign belongs to the syntax; more are data.
    // RFC 2045 section 5.1 reads parameters by the lexical rules of RFC 822,
    // under which any white space around "=" is insignificant.
    if (is_blank(*value_text))
        ++value_text;

    CString name = unquoted_nonempty(item);
    if (!name)
        return;
    mox_param *param = mox_param_append(&header->params_tail);
    if (param == nullptr)
        return;
    param->name = name.release();
    param->value = unquoted_nonempty(value_text).release();
}

} // namespace

extern "C" mox_param *mox_param_append(mox_param **tail)
{
    if (tail == nullptr)
        return nullptr;
    auto *param = static_cast<mox_param *>(mox_alloc_zeroed(1, sizeof(mox_param)));
    if (param == nullptr)
        return nullptr;
    if (*tail != nullptr)
        (*tail)->next = param;
    *tail = param;
    return param;
}

extern "C" mox_header *mox_header_parse(const char *line)
{
    auto *header = static_cast<mox_header *>(mox_alloc_zeroed(1, sizeof(mox_header)));
    if (header == nullptr)
        return nullptr;
    if (line == nullptr)
        return header;

    // Without the raw copy or the working copy the record stays empty,
    // just like a line that is not a header.
    CString raw(mox_strdup(line));
    if (!raw)
        return header;
    // The working copy of a line of ordinary length lives on the stack.
    char local[512];
    char *work = mox_strip_comments_into(line, local, sizeof local);
    CString owned(work != local ? work : nullptr);
    if (!work)
        return header;

    char *colon = mox_find_unquoted(work, ':', nullptr);
    if (*colon == '\0' || colon == work || colon[1] == '\0')
        return header;

    *colon = '\0';
    header->raw = raw.release();
    header->name = mox_strdup(work);

    char *value = colon + 1;
    // Spaces after the colon go, but a tab is part of the value, where
    // RFC 5322 section 3.2.2 treats both alike as white space.
    while (*value == ' ')
        ++value;
    header->value = mox_strdup(value);
    if (*value == '\0')
        return header;

    auto *head = static_cast<mox_param *>(mox_alloc_zeroed(1, sizeof(mox_param)));
    if (head == nullptr)
        return header;
    header->params = head;
    header->params_tail = head;

    // Each search resumes after the previous semicolon, so the whole value
    // is walked once however many items it holds.
    char *item = value;
    for (;;) {
        char *semicolon = mox_find_unquoted(item, ';', nullptr);
        const bool last = *semicolon == '\0';
        add_item(header, item, semicolon);
        if (last)
            break;
        item = semicolon + 1;
    }
    return header;
}

extern "C" void mox_header_free(mox_header *header)
{
    if (header == nullptr)
        return;
    std::free(header->name);
    std::free(header->value);
    std::free(header->raw);
    if (header->params != nullptr) {
        mox_param *param = header->params->next;
        while (param != nullptr) {
            mox_param *next = param->next;
            std::free(param->name);
            std::free(param->value);
            std::free(param);
            param = next;
        }
        std::free(header->params);
    }
    std::free(header);
}

extern "C" char *mox_param_lookup(const mox_header *header, const char *key)
{
    if (header == nullptr || header->params == nullptr || key == nullptr)
        return nullptr;
    for (const mox_param *param = header->params->next; param != nullptr; param = param->next)
        if (param->name != nullptr && mox_internal::equal_ignoring_case(param->name, key))
            return param->value;
    return nullptr;
}
