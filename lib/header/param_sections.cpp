// Header parameters in RFC 2231 form, assembled as bytes.
//
//   name*=charset'language'%XX...           one extended value
//   name*0*=charset'language'%XX; name*1=...  sections, * marking the encoded
//
// The header parser keeps every parameter under its full name ("name*1*"),
// so the sections are found here, put in order of their numbers (senders
// and gateways reorder them) and joined as bytes: a character split between
// two sections comes out whole once the bytes are converted.
#include "header/param_sections.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/alloc.h"
#include "base/hex.h"
#include "base/internal.h"

using namespace mox_internal;

namespace {

struct Section {
    uint32_t number;
    uint32_t order; // place in the header: the first of a repeated number wins
    bool encoded;
    const char *value; // may be NULL (empty)
};

// What follows the name: "" plain, "*" extended, "*N" or "*N*" a section.
enum class Form { None, Plain, Extended, Section };

Form classify(const char *param, const char *name, size_t m, Section &s)
{
    if (!equal_ignoring_case(param, name, m))
        return Form::None;
    const char *rest = param + m;
    if (*rest == '\0')
        return Form::Plain;
    if (*rest != '*')
        return Form::None;
    ++rest;
    if (*rest == '\0')
        return Form::Extended;
    uint32_t number = 0;
    size_t digits = 0;
    for (; *rest >= '0' && *rest <= '9'; ++rest, ++digits) {
        if (digits == 9)
            return Form::None; // no header has a billion sections
        number = number * 10 + static_cast<uint32_t>(*rest - '0');
    }
    if (digits == 0)
        return Form::None;
    if (*rest == '*') {
        s.encoded = true;
        ++rest;
    } else {
        s.encoded = false;
    }
    if (*rest != '\0')
        return Form::None;
    s.number = number;
    return Form::Section;
}

// Sections (or one extended value) joined as bytes into `raw`; the charset
// label comes from the first, when it is encoded and carries the quotes.
// Returns whether a label was found (possibly empty).
bool assemble(const Section *sections, size_t count, HeapOut &raw, const char *&label,
              size_t &label_len, int &flags)
{
    bool labelled = false;
    for (size_t i = 0; i < count; ++i) {
        const Section &s = sections[i];
        const char *v = s.value != nullptr ? s.value : "";
        size_t n = std::strlen(v);
        if (i == 0 && s.encoded) {
            const char *q1 = static_cast<const char *>(std::memchr(v, '\'', n));
            const char *q2 =
                q1 != nullptr
                    ? static_cast<const char *>(std::memchr(q1 + 1, '\'', n - (q1 + 1 - v)))
                    : nullptr;
            if (q2 != nullptr) {
                label = v;
                label_len = static_cast<size_t>(q1 - v);
                labelled = true;
                n -= static_cast<size_t>(q2 + 1 - v);
                v = q2 + 1;
            }
        }
        auto p = reinterpret_cast<const uchar *>(v);
        if (s.encoded)
            unescape_hex(raw, p, n, '%', false, flags);
        else
            raw.put(p, n);
    }
    return labelled;
}

} // namespace

ParamBytes mox_internal::param_bytes(const mox_header *header, const char *name, HeapOut &raw,
                                     int &flags)
{
    ParamBytes result;
    if (header == nullptr || header->params == nullptr || name == nullptr)
        return result;
    const size_t m = std::strlen(name);
    const mox_param *plain = nullptr;
    const mox_param *extended = nullptr;
    size_t count = 0;
    Section s{};
    for (const mox_param *p = header->params->next; p != nullptr; p = p->next) {
        if (p->name == nullptr)
            continue;
        switch (classify(p->name, name, m, s)) {
        case Form::Plain:
            if (plain == nullptr)
                plain = p;
            break;
        case Form::Extended:
            if (extended == nullptr)
                extended = p;
            break;
        case Form::Section:
            ++count;
            break;
        case Form::None:
            break;
        }
    }
    if (extended == nullptr && count == 0) {
        if (plain != nullptr) {
            result.form = ParamBytes::Form::Plain;
            result.plain = plain;
        }
        return result;
    }
    Section one{0, 0, true, extended != nullptr ? extended->value : nullptr};
    Section *sections = &one;
    if (extended == nullptr) {
        sections = static_cast<Section *>(mox_alloc(count * sizeof(Section)));
        if (sections == nullptr) {
            result.no_memory = true;
            return result;
        }
        size_t k = 0;
        uint32_t order = 0;
        for (const mox_param *p = header->params->next; p != nullptr; p = p->next, ++order) {
            if (p->name == nullptr || classify(p->name, name, m, s) != Form::Section)
                continue;
            s.order = order;
            s.value = p->value;
            sections[k++] = s;
        }
        std::sort(sections, sections + count, [](const Section &a, const Section &b) {
            return a.number != b.number ? a.number < b.number : a.order < b.order;
        });
        // Gaps are tolerated; of a repeated number the first is kept.
        k = 1;
        for (size_t i = 1; i < count; ++i)
            if (sections[i].number != sections[k - 1].number)
                sections[k++] = sections[i];
        count = k;
    } else {
        count = 1;
    }
    result.form = ParamBytes::Form::Assembled;
    result.labelled = assemble(sections, count, raw, result.label, result.label_length, flags);
    if (sections != &one)
        std::free(sections);
    result.no_memory = !raw.ok();
    return result;
}
