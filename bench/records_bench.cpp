// Record writing speed: JSON strings (plain ASCII, mixed UTF-8 text, text
// needing escapes, invalid bytes), Date values parsed and formatted, and
// whole message records (mox_record_write) beside the bare walk of the same
// messages, by the parser and by the message model.
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "mox.h"
#include "record/json_writer.h"

namespace {

// 4 << 20 is 4,194,304 bytes, the least size of each JSON string input.
constexpr size_t kBytes = 4 << 20;

std::string repeat_to_size(const std::string &unit)
{
    std::string out;
    // Whole units are appended until kBytes is reached, so the result may run past it by less than
    // one unit; the byte counts use the real size.
    while (out.size() < kBytes)
        out += unit;
    return out;
}

void write_string(benchmark::State &state, const std::string &text)
{
    mox_buffer *out = mox_buffer_new();
    // One buffer serves every iteration and is cleared each time, so its growth is paid once; the
    // writer itself is made afresh per iteration.
    for (auto _ : state) {
        mox_buffer_clear(out);
        mox_internal::JsonWriter json(out);
        json.string(text);
        benchmark::DoNotOptimize(out->data);
    }
    // Throughput counts input bytes, whatever the length of the escaped output.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    mox_buffer_free(out);
}

void BM_JsonAscii(benchmark::State &state)
{
    static const std::string text = repeat_to_size(
        "The quick brown fox jumps over the lazy dog; see http://example.com/a?b=c. ");
    write_string(state, text);
}
BENCHMARK(BM_JsonAscii);

// A text body with line breaks: CR LF escaped every 72 bytes or so.
void BM_JsonMailText(benchmark::State &state)
{
    // Each unit also holds two double quotes, so it needs four escapes in all with the CR and the
    // LF.
    static const std::string text =
        repeat_to_size("Dear all, the meeting moved to room 4; \"bring slides\" and notes.\r\n");
    write_string(state, text);
}
BENCHMARK(BM_JsonMailText);

void BM_JsonUtf8(benchmark::State &state)
{
    // The literal is split after escapes because a hex escape takes every hex digit that follows
    // it: x9f followed directly by e would be read as one escape.
    static const std::string text =
        repeat_to_size("Gr\xc3\xbc\xc3\x9f"
                       "e aus K\xc3\xb6ln, \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e "
                       "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xf0\x9f\x93\xa7 ");
    write_string(state, text);
}
BENCHMARK(BM_JsonUtf8);

void BM_JsonRandomBytes(benchmark::State &state)
{
    static const std::string text = [] {
        // A fixed seed gives the same bytes on every run; each 64-bit draw is narrowed to one
        // byte, so invalid UTF-8 and control bytes appear throughout.
        std::mt19937_64 rng(20261212);
        std::string bytes(kBytes, '\0');
        for (char &c : bytes)
            c = static_cast<char>(rng());
        return bytes;
    }();
    write_string(state, text);
}
BENCHMARK(BM_JsonRandomBytes);

void BM_DateParseFormat(benchmark::State &state)
{
    static const std::vector<std::string> values = {
        "Tue, 1 Jul 2003 10:52:37 +0200",
        "Fri, 21 Nov 1997 09:55:06 -0600 (CST)",
        "21 Nov 97 09:55:06 GMT",
        "Thu, 13 Feb 1969 23:32:54 -0330",
    };
    size_t i = 0;
    for (auto _ : state) {
        // i++ & 3 cycles 0, 1, 2, 3, 0 and so on, which needs exactly four values; i wrapping
        // around keeps the cycle intact.
        const std::string &v = values[i++ & 3];
        mox_date date;
        char text[MOX_DATE_RFC3339_SIZE];
        // With &&, formatting is skipped when parsing fails, and the combined result is kept from
        // being optimised away.
        benchmark::DoNotOptimize(mox_date_parse(v.data(), v.size(), &date) &&
                                 mox_date_format(&date, text, sizeof text));
    }
    // Items here are date values, one parsed and formatted per iteration.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DateParseFormat);

// Typical messages: a plain text mail, and a multipart/mixed one holding a
// multipart/alternative (quoted-printable text, HTML) and a base64 PDF.
const std::string &plain_message()
{
    // Built once on first use and shared by the record, walk and model benchmarks, so they all
    // time the same bytes.
    static const std::string m = [] {
        std::string s = "Return-Path: <ann@example.com>\n"
                        "Received: from mail.example.com (mail.example.com [192.0.2.1])\n"
                        "\tby mx.example.org with ESMTPS id 4fGh2; Tue, 1 Jul 2003 10:52:40 +0200\n"
                        "From: =?utf-8?q?Ann_M=C3=BCller?= <ann@example.com>\n"
                        "To: Bob <bob@example.org>, carol@example.org\n"
                        "Cc: \"Dave, D.\" <dave@example.net>\n"
                        "Subject: =?utf-8?q?Re=3A_Meeting_notes_=E2=80=93_Q3?=\n"
                        "Date: Tue, 1 Jul 2003 10:52:37 +0200\n"
                        "Message-ID: <20030701105237.GA1234@example.com>\n"
                        "In-Reply-To: <20030630.1@example.org>\n"
                        "References: <20030629.1@example.org> <20030630.1@example.org>\n"
                        "MIME-Version: 1.0\n"
                        "Content-Type: text/plain; charset=utf-8\n"
                        "Content-Transfer-Encoding: 8bit\n\n";
        for (int i = 0; i < 40; ++i)
            s += "The figures for the third quarter are in the shared folder; see line " +
                 std::to_string(i) + ".\n";
        return s;
    }();
    return m;
}

const std::string &multipart_message()
{
    static const std::string m = [] {
        std::string s = "From: Ann <ann@example.com>\nTo: bob@example.org\n"
                        "Subject: Report\nDate: Tue, 1 Jul 2003 10:52:37 +0200\n"
                        "Message-ID: <r1@example.com>\nMIME-Version: 1.0\n"
                        "Content-Type: multipart/mixed; boundary=\"=_mixed\"\n\n"
                        "This is a multi-part message in MIME format.\n"
                        "--=_mixed\nContent-Type: multipart/alternative; boundary=\"=_alt\"\n\n"
                        "--=_alt\nContent-Type: text/plain; charset=iso-8859-1\n"
                        "Content-Transfer-Encoding: quoted-printable\n\n";
        // Each quoted-printable line ends its first physical line with =, a soft break inside a
        // word.
        for (int i = 0; i < 30; ++i)
            s += "Gr=FC=DFe aus K=F6ln: the report for week " + std::to_string(i) +
                 " is attached, as prom=\nised.\n";
        s += "--=_alt\nContent-Type: text/html; charset=utf-8\n\n<html><body>\n";
        for (int i = 0; i < 30; ++i)
            s += "<p>The report for week <b>" + std::to_string(i) +
                 "</b> is attached &amp; checked.</p>\n";
        s += "</body></html>\n--=_alt--\n\n--=_mixed\n"
             "Content-Type: application/pdf; name=\"report.pdf\"\n"
             "Content-Disposition: attachment; filename=\"report.pdf\"\n"
             "Content-Transfer-Encoding: base64\n\n";
        // A fixed seed makes the 400 lines of 76 base64 characters plus LF (30,800 bytes) the same
        // each run; rng() % 64 indexes only the 64 characters of the alphabet, never its
        // terminating NUL.
        std::mt19937_64 rng(7);
        static const char alphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int line = 0; line < 400; ++line) {
            for (int k = 0; k < 76; ++k)
                s += alphabet[rng() % 64];
            s += '\n';
        }
        // The closing boundary ends the mixed container after the PDF part.
        s += "--=_mixed--\n";
        return s;
    }();
    return m;
}

void record_bench(benchmark::State &state, const std::string &message, int32_t flags)
{
    std::string bytes = message;
    // The block points into this local copy, which must outlive the parser, so both are kept until
    // mox_end below.
    mox_block block{bytes.data(), bytes.size()};
    // The parser is made once outside the timed loop; mox_restart rewinds it to the block each
    // iteration, so setup is not timed.
    mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
    mox_buffer *out = mox_buffer_new();
    // Only flags differ between the record benchmarks; the other fields stay the same.
    mox_record_options options{flags, 0, "archive.mbox", 0, nullptr, nullptr, nullptr, 0};
    for (auto _ : state) {
        mox_restart(parser, &block);
        mox_buffer_clear(out);
        if (!mox_record_write(parser, &options, out))
            state.SkipWithError("mox_record_write failed");
        benchmark::DoNotOptimize(out->data);
    }
    // Throughput counts message bytes read, not JSON bytes written.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    mox_buffer_free(out);
    mox_end(parser);
}

// The same message walked without a record: every header and line pulled.
void walk_bench(benchmark::State &state, const std::string &message)
{
    std::string bytes = message;
    mox_block block{bytes.data(), bytes.size()};
    mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
    for (auto _ : state) {
        mox_restart(parser, &block);
        // The empty loops pull and drop in the order the parser hands things out: headers, then
        // top body lines, then each part's headers and lines.
        while (mox_next_header(parser) != nullptr) {
        }
        while (mox_next_line(parser) != nullptr) {
        }
        // Parts are walked only for multipart messages, until end of input or until mox_part_begin
        // returns false.
        while ((parser->content_type & MOX_CT_MULTIPART) && !mox_is_eof(parser) &&
               mox_part_begin(parser)) {
            while (mox_part_next_header(parser) != nullptr) {
            }
            while (mox_part_next_line(parser) != nullptr) {
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    mox_end(parser);
}

// The same message walked by the message model: every header and line
// pulled through mox_walk, each leaf counted by a body reader without a
// callback (the record's floor under the JSON it writes).
void model_bench(benchmark::State &state, const std::string &message)
{
    std::string bytes = message;
    mox_block block{bytes.data(), bytes.size()};
    mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
    // With no callback given, the reader's size is the only result taken from it.
    mox_body_reader *counter = mox_body_reader_new(nullptr, nullptr);
    uint64_t size = 0;
    for (auto _ : state) {
        mox_restart(parser, &block);
        // A walk is made and freed inside the loop, so its allocation is part of each timed
        // iteration.
        mox_walk *walk = mox_walk_new(parser);
        for (const mox_entity *e; (e = mox_walk_next(walk)) != nullptr;) {
            while (mox_walk_next_header(walk) != nullptr) {
            }
            // Only leaf entities have bodies read; size adds up across iterations and goes to
            // DoNotOptimize after the loop so the reads are not discarded.
            if (!e->multipart && mox_walk_read_body(walk, counter, MOX_BODY_BYTES, MOX_LINES_ASIS))
                size += mox_body_reader_size(counter);
        }
        mox_walk_free(walk);
    }
    benchmark::DoNotOptimize(size);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    mox_body_reader_free(counter);
    mox_end(parser);
}

void BM_RecordPlain(benchmark::State &state)
{
    record_bench(state, plain_message(), 0);
}
BENCHMARK(BM_RecordPlain);
void BM_RecordMultipart(benchmark::State &state)
{
    record_bench(state, multipart_message(), 0);
}
BENCHMARK(BM_RecordMultipart);
void BM_RecordMultipartAllOptions(benchmark::State &state)
{
    // All three record flags set, against the flagless BM_RecordMultipart on the same message.
    record_bench(
        state, multipart_message(), MOX_RECORD_HEADERS | MOX_RECORD_BODIES | MOX_RECORD_GROUPS);
}
BENCHMARK(BM_RecordMultipartAllOptions);
void BM_WalkPlain(benchmark::State &state)
{
    walk_bench(state, plain_message());
}
BENCHMARK(BM_WalkPlain);
void BM_WalkMultipart(benchmark::State &state)
{
    walk_bench(state, multipart_message());
}
BENCHMARK(BM_WalkMultipart);

void BM_ModelWalkPlain(benchmark::State &state)
{
    model_bench(state, plain_message());
}
BENCHMARK(BM_ModelWalkPlain);
void BM_ModelWalkMultipart(benchmark::State &state)
{
    model_bench(state, multipart_message());
}
BENCHMARK(BM_ModelWalkMultipart);

} // namespace
