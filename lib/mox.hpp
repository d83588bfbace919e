/*
 * libmox for C++20: the C interface of mox.h with ownership, ranges and
 * optional fields.  It gathers the headers in mox/, one a concern:
 *     mox/text.hpp     cstring_view, error and result<T>, buffer
 *     mox/headers.hpp  content codes, header and param, address lists
 *     mox/codecs.hpp   base64 and quoted-printable
 *     mox/part.hpp     a part, and the message model's fields of the
 *                      message and of each part
 *     mox/source.hpp   what a parser reads from, and the C records it holds
 *     mox/parser.hpp   parser: headers, lines and parts through the walk
 *     mox/mbox.hpp     the messages of an mbox archive
 *     mox/decoding.hpp header words and parameters, charsets, streaming
 *                      transfer and charset decoders, decoded bodies
 *     mox/writer.hpp   the message writer and the streaming encoders
 * (mox/detail.hpp holds what they share); include this one.
 *
 *     auto opened = mox::parser::from_fd(fd);
 *     if (!opened)
 *         return;                            // opened.error() tells why
 *     mox::parser &p = *opened;
 *     for (mox::header h : p.headers())
 *         if (h.is_field())
 *             use(*h.name(), *h.value());
 *     for (std::string_view line : p.lines())
 *         use(line);
 *     for (const mox::part &part : p.parts()) {
 *         for (mox::header h : part.headers())
 *             use(h);
 *         for (std::string_view line : part.lines())
 *             use(line);
 *     }
 *
 * Lifetimes.  Nothing here copies what the library hands out: headers,
 * lines, parameters and parts are views into the parser's own records, and
 * every view says in its comment when it dies.  The rule behind them:
 *  - a body line dies at the next pull of any kind from the same parser
 *    (header or line, top level or part), at restart() and when the parser
 *    is destroyed;
 *  - a header (with its name, value, raw text and parameters) dies at the
 *    next pull of a header, at restart() and when the parser is destroyed;
 *    its unfolded_value() already at the next pull of any kind;
 *  - a part's codes and strings stay until the walk moves to the next part;
 *    a stale part view then reads as an empty part instead of the new one;
 *    the message's own fields (parser::media_type() and the like) stay
 *    until the walk moves to the first part.
 * Copy (std::string) what must live longer.
 *
 * Order.  A message is read strictly in order: headers, body, parts, and
 * within a part its headers, then its lines.  Asking for a later stage skips
 * what is left of the earlier ones (parts() on a fresh parser passes over
 * the headers and the body unread), and a stage once left is empty.  Each
 * range is single-pass: breaking out of a loop and starting it again goes
 * on with the next item.
 *
 * Failure.  Nothing in this header throws except result::value() on a
 * result that holds an error.  As in the C interface, memory running out
 * while a message is read shows as an early end of a range.
 *
 * A parser, and every range and view taken from it, belongs to one thread,
 * and the parser must not be moved while ranges or part views of it are in
 * use (they refer to it).
 */
#ifndef MOX_HPP
#define MOX_HPP

#include "mox.h"
#include "mox/codecs.hpp"
#include "mox/decoding.hpp"
#include "mox/headers.hpp"
#include "mox/mbox.hpp"
#include "mox/parser.hpp"
#include "mox/part.hpp"
#include "mox/source.hpp"
#include "mox/text.hpp"
#include "mox/writer.hpp"

#endif /* MOX_HPP */
