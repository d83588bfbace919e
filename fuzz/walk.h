// One complete pull-walk of a message, recorded as a list of tagged items, so
// that two ways of feeding the same bytes can be compared item for item.
#ifndef MOX_FUZZ_WALK_H
#define MOX_FUZZ_WALK_H

#include <cstddef>
#include <string>
#include <vector>

#include "mox.h"

namespace moxfuzz {

inline std::string show(const char *s) { return s ? std::string(s) : std::string("<null>"); }

// The walk stops early, leaving the parser in the middle of the message,
// once it holds `limit` items.
inline std::vector<std::string> walk(mox_parser *p, size_t limit = static_cast<size_t>(-1))
{
    std::vector<std::string> items;
    auto full = [&] { return items.size() >= limit; };
    for (mox_header *h; !full() && (h = mox_next_header(p)) != nullptr;)
        items.push_back("H " + show(h->name) + "|" + show(h->value) + "|" + show(h->raw));
    for (char *line; !full() && (line = mox_next_line(p)) != nullptr;)
        items.push_back("L " + std::string(line, mox_line_length(p)));
    if (full())
        return items;
    items.push_back("CT " + std::to_string(p->content_type) + " " + show(p->content_type_value));
    while ((p->content_type & MOX_CT_MULTIPART) && !mox_is_eof(p)) {
        if (full() || !mox_part_begin(p))
            break;
        items.push_back("P " + show(p->part->boundary) + " " + std::to_string(p->part->depth));
        for (mox_header *h; !full() && (h = mox_part_next_header(p)) != nullptr;)
            items.push_back("PH " + show(h->raw));
        for (char *line; !full() && (line = mox_part_next_line(p)) != nullptr;)
            items.push_back("PL " + std::string(line, mox_line_length(p)));
        if (full())
            return items;
        mox_part *part = p->part;
        items.push_back("PE " + std::to_string(part->content_type) + " " +
                        std::to_string(part->encoding) + " " + std::to_string(part->disposition) +
                        " " + std::to_string(part->depth) + " " + show(part->filename) + " " +
                        show(part->content_type_value) + " " + show(part->boundary_line));
    }
    items.push_back(std::string("EOF ") + (mox_is_eof(p) ? "1" : "0"));
    return items;
}

} // namespace moxfuzz

#endif
