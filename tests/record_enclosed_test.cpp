// The record of a message with attached messages: each stays one leaf
// (RFC 8621 section 4.1.4) with its size and, with MOX_RECORD_ATTACHED,
// says how many attachments the message inside it holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "mox.h"

namespace {

// The record of a message, read from memory or through a descriptor.
std::string record(const std::string &message, bool from_file, int32_t flags = MOX_RECORD_ATTACHED)
{
    std::string bytes = message;
    mox_block block{bytes.data(), bytes.size()};
    FILE *file = nullptr;
    int32_t fd = -1;
    if (from_file) {
        file = std::tmpfile();
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fflush(file);
        std::rewind(file);
        fd = fileno(file);
    }
    mox_parser *p = from_file ? mox_begin(MOX_SRC_FD, &fd) : mox_begin(MOX_SRC_BUFFER, &block);
    mox_buffer *out = mox_buffer_new();
    mox_record_options options{flags, 0, nullptr, -1, nullptr, nullptr, nullptr, 0};
    const bool ok = p != nullptr && out != nullptr && mox_record_write(p, &options, out);
    std::string text = ok ? std::string(out->data, out->length) : "(failed)";
    mox_buffer_free(out);
    mox_end(p);
    if (file != nullptr)
        std::fclose(file);
    return text;
}

std::string multipart(const std::string &boundary, const std::string &part)
{
    return "Content-Type: multipart/mixed; boundary=" + boundary + "\n\n--" + boundary +
           "\n\ntext\n--" + boundary + "\n" + part + "\n--" + boundary + "--\n";
}

std::string crlf(const std::string &text)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

const std::string kPdf = "Content-Type: application/pdf; name=r.pdf\n"
                         "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK";

TEST(RecordEnclosed, AnAttachedMessageSaysHowManyAttachmentsItHolds)
{
    const std::string inner = "Subject: inner\n" + multipart("i", kPdf);
    const std::string with_message = "Content-Type: message/rfc822\n\n" + inner;
    struct Case {
        const char *what;
        std::string message;
        std::string part; // the attached message part as the record writes it
    } cases[] = {
        {"a message with a PDF",
         multipart("o", with_message),
         "{\"partId\":\"2\",\"type\":\"message/rfc822\",\"charset\":null,\"disposition\":null,"
         "\"name\":null,\"cid\":null,\"size\":" +
             std::to_string(inner.size()) + ",\"attachmentCount\":1"},
        {"a message holding a message: the inner one is its attachment",
         multipart("o",
                   "Content-Type: message/rfc822\n\nSubject: middle\n" +
                       multipart("m", with_message)),
         "\"type\":\"message/rfc822\",\"charset\":null,\"disposition\":null,\"name\":null,"
         "\"cid\":null,\"size\":"},
        {"CR LF line breaks, read from memory and through a descriptor alike",
         crlf(multipart("o", with_message)),
         "\"size\":" + std::to_string(crlf(inner).size()) + ",\"attachmentCount\":1"},
        {"a message of text alone",
         multipart("o", "Content-Type: message/rfc822\n\nSubject: x\n\nhi"),
         "\"size\":14,\"attachmentCount\":0"},
    };
    for (const Case &c : cases) {
        const std::string r = record(c.message, false);
        EXPECT_NE(r.find(c.part), std::string::npos) << c.what << "\n" << r;
        // Through a descriptor the lines are fed to the enclosed message's
        // parser as they pass (the message's own size is then counted with
        // header breaks as LF: compared is the part).
        const std::string through_descriptor = record(c.message, true);
        EXPECT_NE(through_descriptor.find(c.part), std::string::npos) << c.what << "\n"
                                                                      << through_descriptor;
    }
    // The middle message holds one attachment, the inner message.
    const std::string nested = record(cases[1].message, false);
    EXPECT_NE(nested.find(",\"attachmentCount\":1,\"subParts\":null}"), std::string::npos)
        << nested;
    EXPECT_EQ(nested.find("r.pdf"), std::string::npos) << "the inner parts stay inside";
    // Not asked for: the same record without the counts.
    std::string plain = record(cases[0].message, false, 0);
    EXPECT_EQ(plain.find("attachmentCount"), std::string::npos) << plain;
    std::string counted = record(cases[0].message, false);
    for (size_t at; (at = counted.find(",\"attachmentCount\":1")) != std::string::npos;)
        counted.erase(at, 20);
    EXPECT_EQ(counted, plain);
}

// A message part whose body is encoded is not read as a message (RFC 2046
// section 5.2.1 allows no encoding): it says nothing of attachments.
TEST(RecordEnclosed, AnEncodedMessagePartIsNotCounted)
{
    const std::string r = record(multipart("o",
                                           "Content-Type: message/rfc822\n"
                                           "Content-Transfer-Encoding: base64\n\n"
                                           "U3ViamVjdDogeAoKeQo="),
                                 false);
    EXPECT_NE(r.find("\"type\":\"message/rfc822\""), std::string::npos) << r;
    EXPECT_EQ(r.find("attachmentCount"), std::string::npos) << r;
}

} // namespace
