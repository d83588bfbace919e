// The C++ layer over the message model's attached messages and defects:
// parser::descend_messages and part::is_message, the defect names of one
// part (part::defects, parser::defects_of), and the body defects that
// decoding a body through the layer records.
#include "mox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Names = std::vector<std::string>;

std::string shown(std::optional<mox::cstring_view> text)
{
    return text ? std::string(*text) : "-";
}

Names names(mox::defect_range range)
{
    Names out;
    for (mox::cstring_view name : range)
        out.emplace_back(name);
    return out;
}

// A forwarded message holding a text and a PDF, then a forwarded message
// that is not multipart, then a forwarded message in base64 (a leaf: RFC
// 2046 section 5.2.1 allows no such encoding, so it is not read as mail).
const std::string kForwarded =
    "From: outer@example.org\nSubject: outer\n"
    "Content-Type: multipart/mixed; boundary=o\n\n"
    "--o\nContent-Type: text/plain\n\nsee the forwarded message\n"
    "--o\nContent-Type: message/rfc822\n"
    "Content-Disposition: attachment; filename=fwd.eml\n\n"
    "From: inner@example.org\nSubject: inner\n"
    "Content-Type: multipart/mixed; boundary=i\n\n"
    "--i\nContent-Type: text/plain\n\ninner text\n"
    "--i\nContent-Type: application/pdf; name=report.pdf\n"
    "Content-Disposition: attachment; filename=\"report.pdf\"\n"
    "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n"
    "--i--\n"
    "--o\nContent-Type: message/rfc822\n\nSubject: simple\n\nsimple body\n"
    "--o\nContent-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\n"
    "U3ViamVjdDogeAoKeQo=\n"
    "--o--\n";

// Each part: number, part id, parent, media type, attached message or
// not, its file name, its Subject and its decoded body.  The body of an
// attached message part is read only with message_bodies: a part whose
// body was begun is not descended into.
std::vector<std::string> tree(mox::parser &p, bool message_bodies = false)
{
    std::vector<std::string> out;
    for (const mox::part &part : p.parts()) {
        std::string subject = "-";
        for (mox::header h : part.headers())
            if (h.is_field() && *h.name() == "Subject")
                subject = std::string(*h.value());
        std::string body;
        if (message_bodies || !part.media_type()->starts_with("message/"))
            for (std::string_view chunk : part.decoded())
                body += chunk;
        out.push_back(std::to_string(part.number()) + " " + shown(part.part_id()) + " <" +
                      std::to_string(part.parent()) + " " + shown(part.media_type()) +
                      (part.is_message() ? " message" : "") + " " + shown(part.file_name()) + " " +
                      subject + " [" + body + "]");
    }
    return out;
}

TEST(CxxMessages, AttachedMessagesAreDescendedIntoWhenAsked)
{
    const std::vector<std::string> descended = {
        "1 1 <0 text/plain - - [see the forwarded message]",
        "2 2 <0 message/rfc822 fwd.eml - []",
        "3 2 <2 multipart/mixed message - inner []",
        "4 2.1 <3 text/plain - - [inner text]",
        "5 2.2 <3 application/pdf report.pdf - [%PDF-1.4\n]",
        "6 3 <0 message/rfc822 - - []",
        "7 3.1 <6 text/plain message - simple [simple body]",
        "8 4 <0 message/rfc822 - - []",
    };
    auto p = mox::parser::from_memory(kForwarded);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->descends_messages());
    p->descend_messages();
    EXPECT_TRUE(p->descends_messages());
    EXPECT_EQ(tree(*p), descended);
    EXPECT_FALSE(p->failed());

    // The part reader's record of an enclosed message is its own, not that
    // of the part that holds it.
    auto q = mox::parser::from_memory(kForwarded);
    ASSERT_TRUE(q);
    q->descend_messages();
    int enclosed = 0;
    for (const mox::part &part : q->parts()) {
        if (!part.is_message())
            continue;
        for (mox::header h : part.headers())
            (void)h;
        ++enclosed;
        EXPECT_FALSE(part.filename()) << part.number();
        EXPECT_EQ(part.disposition(), mox::disposition::none) << part.number();
        EXPECT_FALSE(part.content_type_value() && *part.content_type_value() == "message/rfc822")
            << part.number();
    }
    EXPECT_EQ(enclosed, 2);

    // Off by default and once turned off, or once the body of the attached
    // message part was begun: the part is a leaf whose body is the message.
    for (int how : {0, 1, 2}) {
        SCOPED_TRACE(how);
        auto q = mox::parser::from_memory(kForwarded);
        ASSERT_TRUE(q);
        if (how == 1) {
            q->descend_messages();
            q->descend_messages(false);
        }
        if (how == 2)
            q->descend_messages();
        const std::vector<std::string> flat = tree(*q, true);
        ASSERT_EQ(flat.size(), 4u);
        EXPECT_EQ(flat[0], descended[0]);
        EXPECT_EQ(flat[1].substr(0, 52), "2 2 <0 message/rfc822 fwd.eml - [From: inner@example");
        EXPECT_EQ(flat[2], "3 3 <0 message/rfc822 - - [Subject: simple\n\nsimple body]");
        EXPECT_EQ(flat[3], "4 4 <0 message/rfc822 - - [Subject: x\n\ny\n]");
    }

    // Kept across restart(), from memory and from a callback, and by a
    // moved parser.
    ASSERT_TRUE(p->restart(kForwarded));
    EXPECT_EQ(tree(*p), descended);
    std::string_view rest = kForwarded;
    auto read = [&rest](std::span<char> into) -> std::int64_t {
        const std::size_t n = std::min(into.size(), rest.size());
        rest.copy(into.data(), n);
        rest.remove_prefix(n);
        return static_cast<std::int64_t>(n);
    };
    ASSERT_TRUE(p->restart_reader(read));
    mox::parser moved = std::move(*p);
    EXPECT_TRUE(moved.descends_messages());
    EXPECT_EQ(tree(moved), descended);
}

// Every message of an archive is descended into, the archive's parser made
// again for a message after the caller restarted it on one of its own.
TEST(CxxMessages, ArchiveDescendsIntoEachMessage)
{
    const std::string archive = "From a@example.org Mon Jan  1 00:00:00 2024\n" + kForwarded +
                                "\nFrom b@example.org Tue Jan  2 00:00:00 2024\n" + kForwarded +
                                "\nFrom c@example.org Wed Jan  3 00:00:00 2024\n" + kForwarded;
    auto box = mox::mbox::from_memory(archive);
    ASSERT_TRUE(box);
    box->descend_messages();
    std::size_t messages = 0;
    while (mox::parser *m = box->next()) {
        ++messages;
        SCOPED_TRACE(messages);
        EXPECT_TRUE(m->descends_messages());
        std::vector<std::string> got = tree(*m);
        ASSERT_EQ(got.size(), 8u);
        EXPECT_EQ(got[4], "5 2.2 <3 application/pdf report.pdf - [%PDF-1.4\n]");
        if (messages == 1) {
            // A message of the caller's own read by the archive's parser.
            ASSERT_TRUE(m->restart(kForwarded));
            EXPECT_EQ(tree(*m).size(), 8u);
        }
    }
    EXPECT_EQ(messages, 3u);
    EXPECT_FALSE(box->failed());
}

// A part whose base64 is cut short, a multipart whose closing line never
// comes (the outer one closes first), text that is no UTF-8, and faults in
// the header block of an enclosed message, ended by a line that is no field.
const std::string kBroken = "Subject: broken\nContent-Type: multipart/mixed; boundary=o\n\n"
                            "--o\nContent-Type: text/plain\n\nfine\n"
                            "--o\nContent-Type: application/octet-stream; name=cut.bin\n"
                            "Content-Transfer-Encoding: base64\n\nAAECAw\n"
                            "--o\nContent-Type: multipart/alternative; boundary=i\n\n"
                            "--i\nContent-Type: text/plain; charset=utf-8\n\ncaf\xe9\n"
                            "--o\nContent-Type: message/rfc822\n\n"
                            "Subject: inner\nthis line is no header\ninner body\n"
                            "--o--\n";

// A part's defect names before and after its body was read.
struct Row {
    std::size_t number;
    Names before_body, after_body;
    bool operator==(const Row &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Row &r)
{
    out << r.number << ":";
    for (const std::string &name : r.before_body)
        out << " " << name;
    out << " |";
    for (const std::string &name : r.after_body)
        out << " " << name;
    return out;
}

TEST(CxxMessages, DefectsOfEachPart)
{
    // decoded: the bodies decoded as text; else read as lines, which
    // decode nothing.
    for (bool decoded : {true, false}) {
        SCOPED_TRACE(decoded ? "bodies decoded" : "bodies read as lines");
        auto p = mox::parser::from_memory(kBroken);
        ASSERT_TRUE(p);
        p->descend_messages();
        std::vector<Row> rows;
        mox::part first;
        for (const mox::part &part : p->parts()) {
            if (part.number() == 1)
                first = part;
            for (mox::header h : part.headers())
                (void)h;
            Row row{part.number(), names(part.defects()), {}};
            if (part.media_type()->starts_with("message/")) {
                // Its body read, the enclosed message would be no entity.
            } else if (decoded) {
                for (std::string_view chunk : part.decoded(mox::content_form::text))
                    (void)chunk;
            } else {
                for (std::string_view line : part.lines())
                    (void)line;
            }
            row.after_body = names(part.defects());
            rows.push_back(row);
        }
        const Names damaged = decoded ? Names{"damaged-encoding"} : Names{};
        const Names invalid = decoded ? Names{"invalid-charset-bytes"} : Names{};
        // The multipart's own fault is met in its last part's body, after
        // the walk has left it; the enclosed message's header block,
        // ended by a line that is no field, is read with its headers.
        EXPECT_EQ(
            rows,
            (std::vector<Row>{{1, {}, {}},
                              {2, {}, damaged},
                              {3, {}, {}},
                              {4, {}, invalid},
                              {5, {}, {}},
                              {6, {"missing-header-separator"}, {"missing-header-separator"}}}));
        // A stale view names none, not those of the part the walk is on.
        EXPECT_EQ(names(first.defects()), Names{});

        EXPECT_EQ(names(p->defects_of(0)), Names{});
        EXPECT_EQ(names(p->defects_of(2)), damaged);
        EXPECT_EQ(names(p->defects_of(3)), Names{"boundary-not-closed"});
        EXPECT_EQ(names(p->defects_of(6)), Names{"missing-header-separator"});
        EXPECT_EQ(names(p->defects_of(99)), Names{});
        std::string all;
        for (const mox_defect &d : p->defects())
            all += std::to_string(d.entity) + ":" + mox_defect_name(d.kind) + " ";
        EXPECT_EQ(all,
                  decoded ? "2:damaged-encoding 3:boundary-not-closed "
                            "4:invalid-charset-bytes 6:missing-header-separator "
                          : "3:boundary-not-closed 6:missing-header-separator ");

        // A new message starts a new list.
        ASSERT_TRUE(p->restart("Subject: clean\n\nbody\n"));
        for (const mox::part &part : p->parts())
            (void)part;
        EXPECT_EQ(names(p->defects_of(3)), Names{});
        EXPECT_TRUE(p->defects().empty());
    }

    // The message's own body, decoded through the parser.
    auto p = mox::parser::from_memory(
        "Subject: x\nContent-Transfer-Encoding: quoted-printable\n\nbad =ZZ escape\n");
    ASSERT_TRUE(p);
    for (std::string_view chunk : p->decoded())
        (void)chunk;
    EXPECT_EQ(names(p->defects_of(0)), Names{"damaged-encoding"});
}

} // namespace
