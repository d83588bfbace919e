// Separate parsers in separate threads share nothing: the corpus walked and
// turned into records by four threads at once gives each of them exactly
// what one thread alone gets.  The walk reads every header, file name,
// charset and body decoded to UTF-8 (iconv's converters and the charset
// tables in use in every thread at once); the records are written by
// mox_record_write and by a record writer kept from message to message,
// from each message alone and from the corpus as one archive.  Built with
// ThreadSanitizer by `make tsan`, which then reports any data race.
#include <algorithm>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mox.h"
#include "programs.h"

namespace {

constexpr int kThreads = 4;

std::string text(const char *s)
{
    return s == nullptr ? "-" : "[" + std::string(s) + "]";
}

// What the message model makes of a message, as text.
std::string walk_of(const std::string &message)
{
    std::string log;
    mox_block block{const_cast<char *>(message.c_str()), message.size()};
    mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
    if (parser == nullptr)
        return "no parser";
    mox_walk *walk = mox_walk_new(parser);
    mox_buffer *body = mox_buffer_new();
    mox_body_reader *reader = mox_body_reader_new(mox_write_to_buffer, body);
    if (walk == nullptr || body == nullptr || reader == nullptr) {
        log = "out of memory";
    } else {
        mox_walk_set_flags(walk, MOX_WALK_MESSAGES | MOX_WALK_UUENCODED);
        while (const mox_entity *e = mox_walk_next(walk)) {
            log += "entity " + std::to_string(e->index) + " " + text(e->part_id) + " " +
                   text(e->media_type) + " enc=" + std::to_string(e->encoding) +
                   " disp=" + std::to_string(e->disposition) + "\n";
            while (const mox_header *h = mox_walk_next_header(walk))
                log += "  header " + text(h->name) + ": " + text(h->value) + "\n";
            log += "  file " + text(mox_walk_file_name(walk)) + " charset " +
                   text(mox_walk_charset(walk)) + "\n";
            if (!e->multipart) {
                mox_buffer_clear(body);
                const int read = mox_walk_read_body(walk, reader, MOX_BODY_TEXT, MOX_LINES_ASIS);
                log += "  body " + std::to_string(read) +
                       " flags=" + std::to_string(mox_body_reader_flags(reader)) + " [" +
                       std::string(body->data == nullptr ? "" : body->data, body->length) + "]\n";
            }
        }
        size_t defects = 0;
        mox_walk_defects(walk, &defects);
        log += "defects " + std::to_string(defects) + " failed " +
               std::to_string(mox_walk_failed(walk)) + "\n";
    }
    mox_body_reader_free(reader);
    mox_buffer_free(body);
    mox_walk_free(walk);
    mox_end(parser);
    return log;
}

constexpr int32_t kFlags = MOX_RECORD_HEADERS | MOX_RECORD_BODIES | MOX_RECORD_ATTACHED;

// The record of one message by mox_record_write.
std::string record_of(const std::string &message)
{
    mox_block block{const_cast<char *>(message.c_str()), message.size()};
    mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
    mox_buffer *out = mox_buffer_new();
    mox_record_options options{};
    options.flags = kFlags;
    options.file = "message";
    std::string record = "no record";
    if (parser != nullptr && out != nullptr && mox_record_write(parser, &options, out))
        record.assign(out->data, out->length);
    mox_buffer_free(out);
    mox_end(parser);
    return record;
}

// The records of the archive, through one record writer.
std::vector<std::string> records_of_archive(const std::string &archive)
{
    std::vector<std::string> records;
    mox_mbox *box = mox_mbox_open_memory(archive.data(), archive.size(), 0);
    mox_record_writer *writer = mox_record_writer_new();
    mox_buffer *out = mox_buffer_new();
    if (box == nullptr || writer == nullptr || out == nullptr) {
        records.push_back("out of memory");
    } else {
        mox_record_options options{};
        options.flags = kFlags;
        options.file = "archive";
        while (mox_parser *parser = mox_mbox_next(box)) {
            options.offset = static_cast<int64_t>(mox_mbox_offset(box));
            options.envelope = mox_mbox_envelope(box, &options.envelope_length);
            mox_buffer_clear(out);
            if (mox_record_writer_write(writer, parser, &options, out))
                records.emplace_back(out->data, out->length);
            else
                records.push_back("no record");
        }
    }
    mox_buffer_free(out);
    mox_record_writer_free(writer);
    mox_mbox_free(box);
    return records;
}

struct Readings {
    std::vector<std::string> walks, records, archive;
    bool operator==(const Readings &) const = default;
};

// Each message in turn, starting from `first` so that the threads are at
// different messages at any time.
Readings read_all(const std::vector<std::string> &messages, const std::string &archive,
                  size_t first)
{
    Readings r;
    r.walks.resize(messages.size());
    r.records.resize(messages.size());
    for (size_t n = 0; n < messages.size(); ++n) {
        const size_t i = (first + n) % messages.size();
        r.walks[i] = walk_of(messages[i]);
        r.records[i] = record_of(messages[i]);
    }
    r.archive = records_of_archive(archive);
    return r;
}

TEST(Threads, CorpusReadsAlikeInFourThreadsAtOnce)
{
    const std::vector<std::string> files = moxtest::corpus_messages();
    if (files.empty())
        GTEST_SKIP() << "no corpus at " << MOX_SOURCE_DIR << "/../shared/corpus";
    std::vector<std::string> messages;
    std::string archive;
    for (const std::string &f : files) {
        messages.push_back(moxtest::read_file(f));
        std::string m = messages.back();
        if (!m.empty() && m.back() != '\n')
            m += '\n';
        archive += "From corpus@example.org Thu Jan  1 00:00:00 1970\n" + m + "\n";
    }

    const Readings alone = read_all(messages, archive, 0);
    // At least one record a message (a "From " line inside a message begins
    // another in the archive).
    ASSERT_GE(alone.archive.size(), messages.size());
    for (const std::string &r : alone.records)
        ASSERT_NE(r, "no record");

    std::vector<Readings> got(kThreads);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait(); // all at once
            got[t] = read_all(messages, archive, t * messages.size() / kThreads);
        });
    for (std::thread &t : threads)
        t.join();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        for (size_t i = 0; i < messages.size(); ++i) {
            EXPECT_EQ(got[t].walks[i], alone.walks[i]) << files[i];
            EXPECT_EQ(got[t].records[i], alone.records[i]) << files[i];
        }
        EXPECT_EQ(got[t].archive, alone.archive);
    }
}

} // namespace
