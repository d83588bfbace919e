/*
 * libmox: a small streaming pull parser for Internet mail messages.
 *
 * A caller opens a message (file descriptor or memory block) and pulls one
 * item at a time: parsed headers, body lines and, for multipart messages,
 * part after part.  Nothing is decoded automatically; the base64 and
 * quoted-printable codecs are separate.
 *
 * Conventions
 *  - Results are 1 for success and 0 for failure, or a pointer that is NULL
 *    at the end of the data or on failure.  Exhausted memory shows as an
 *    early end (NULL), never as a crash.
 *  - Everything the library hands out stays owned by it unless stated
 *    otherwise; strings the caller owns are allocated with malloc and
 *    released with free.
 *  - Malformed input is never an error: callers test fields before use.
 *  - The library keeps no mutable global state (no shared caches, no
 *    static buffers, no locale) and prints nothing except
 *    mox_boundary_dump(); its one state outside the handles is each
 *    thread's own few iconv converters for one-shot conversions.
 *  - Threads: a handle (parser, walk, mbox archive, record writer, body
 *    reader, decoder ...) belongs to one thread at a time; separate handles
 *    share nothing and run in separate threads at once without locks, over
 *    the same memory too (the library never writes a caller's block).  Each
 *    iconv converter belongs to the handle or the thread that opened it.  The allocation
 *    functions (mox_alloc and its two siblings, weak definitions over
 *    malloc) are replaced only at link time with the static library, and a
 *    replacement must be thread-safe.  See "Threads" in mox(3).
 *  - Interface: the shared library (libmox.so.0) exports only what this
 *    file declares with MOX_API.  Records grow only at their end, and only
 *    those that the library allocates; see "Interface and ABI" in mox(3).
 *
 * Layers (each uses only those above it in this list; the sources live in
 * lib/ under the same names):
 *  - base:   growable buffer
 *  - input:  line reader, header unfolder
 *  - header: quote-aware strings, header records and parameters, content
 *            codes, address lists, dates
 *  - mime:   parser handle, boundary stack, MIME part reader (with the
 *            records and handler tables they share), message model
 *  - codec:  base64, quoted-printable, streaming transfer decoder and
 *            encoders
 *  - decode: charsets, RFC 2047 words, RFC 2231 parameters, file names,
 *            bodies
 *  - mbox:   archives
 *  - record: message records
 *  - write:  message writer (its encoders are in codec)
 * Most callers need only the message model (mox_walk), the body reader and
 * the decoding calls; the handler tables, mox_keep_line, mox_attach_block
 * and the boundary stack calls are the parser's own plumbing, public for
 * the programs that have always read them.
 */
#ifndef MOX_H
#define MOX_H

#include <stddef.h>
#include <stdint.h>

/* Marks what the shared library exports: the calls and tables declared
 * here, and nothing else (the library is built with hidden visibility). */
#if defined(__GNUC__) || defined(__clang__)
#define MOX_API __attribute__((visibility("default")))
#else
#define MOX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Growable buffer                                                          */
/* ------------------------------------------------------------------------ */

#define MOX_BUFFER_GROW 500     /* minimum growth step once initialised */
#define MOX_BUFFER_DEFAULT 1000 /* capacity chosen when 0 is asked for */

/* A heap block that always ends in a NUL byte.  The content may itself hold
 * NUL bytes: `length`, not the first NUL, tells how much is in use. */
typedef struct mox_buffer {
    char *data;        /* capacity + 1 bytes, or NULL while there is no block */
    uint64_t length;   /* bytes in use, not counting the terminating NUL */
    uint64_t capacity; /* bytes of content the block can hold */
    uint64_t grow;     /* minimum growth step; 0 in a never-initialised buffer */
} mox_buffer;

/* A new buffer with every field zero, or NULL when memory is exhausted.
 * It accepts appends straight away (each growth then adds shortfall + 1). */
MOX_API mox_buffer *mox_buffer_new(void);

/* Sets `grow` to 500, then either allocates `size` bytes of capacity
 * (block NULL; size 0 means 1000) or adopts the caller's malloc'ed block of
 * size + 1 bytes.  1 on success, 0 when memory is exhausted. */
MOX_API int mox_buffer_init(mox_buffer *buffer, char *block, uint64_t size);

/* Appends n bytes and re-terminates.  Grows linearly: by `grow`, or by
 * grow + shortfall + 1 for a larger shortfall.  1 on success; 0 when memory
 * is exhausted or the size would overflow, with the buffer unchanged. */
MOX_API int mox_buffer_append(mox_buffer *buffer, const void *bytes, uint64_t n);

/* Empties the buffer without releasing its block. */
MOX_API void mox_buffer_clear(mox_buffer *buffer);

/* Releases the block, if any, and the record (not NULL). */
MOX_API void mox_buffer_free(mox_buffer *buffer);

/* ------------------------------------------------------------------------ */
/* Line reader                                                              */
/* ------------------------------------------------------------------------ */

/* Turns a descriptor (read in blocks of at most size - 1 bytes) or a
 * caller's memory block (walked in place, never copied or written) into
 * lines.  A line ends at LF; one CR directly before the LF is removed.
 * Text after the last LF is handed out as a final line. */
/* A source of bytes for a descriptor-mode reader: fills up to n bytes and
 * returns how many, 0 at the end of the input, -1 when reading failed. */
typedef int64_t (*mox_read_fn)(void *context, char *bytes, uint64_t n);

typedef struct mox_line_reader {
    int32_t fd;         /* descriptor, or -1 in memory mode */
    mox_buffer *line;   /* the line being assembled / handed out; owned */
    uint64_t avail;     /* unconsumed bytes (block front, or from cursor) */
    uint64_t size;      /* block size (descriptor) or caller's length (memory) */
    uint64_t skip;      /* working value of one call; 0 between calls */
    char *block;        /* descriptor: size + 1 bytes inside `origin`, starting
                         * at the first unconsumed byte, zero from avail on;
                         * memory: the caller's block */
    uint8_t line_done;  /* a complete line was handed out */
    uint8_t eof;        /* the input is exhausted: every call returns NULL */
    char *cursor;       /* memory mode: first unconsumed byte; NULL otherwise */
    uint8_t error;      /* a read failed (other than EINTR); the input ended */
    uint8_t own_block;  /* the reader owns `origin` (`block` lies in it) */
    char *origin;       /* the reader's own allocation of 2 * size + 1 bytes;
                         * `block` equals it until a descriptor is read */
    uint8_t ended;      /* the descriptor reported its end: nothing more is
                         * read, and the call after the last line sets eof */
    mox_read_fn read;   /* when set, asked for the bytes instead of read(2)
                         * on fd (descriptor mode only); kept by reset */
    void *read_context; /* handed to `read` */
    uint8_t eol;        /* how the line last handed out ended: MOX_EOL_NONE
                         * (0: at the end of the input), MOX_EOL_LF or
                         * MOX_EOL_CRLF */
    uint8_t repeat;     /* the next call hands out the line last handed out
                         * once more (a header block that ended at a line
                         * of the body gives it back) */
    /* Lines longer than line_max bytes (before their break) are handed out
     * in pieces of line_max bytes, each but the last with MOX_EOL_NONE:
     * written back piece after piece with their breaks they give the line
     * again, and the line buffer never grows past line_max + 1 bytes.
     * UINT64_MAX (as mox_line_reader_new sets it): no limit. */
    uint64_t line_max;
    uint8_t cut;       /* the line last handed out is such a piece: its line
                        * goes on in the next */
    uint8_t continued; /* the line last handed out is the rest of a line cut
                        * before it, not the beginning of a line */
    uint8_t carry;     /* a CR that ended a piece goes to the next one */
} mox_line_reader;

/* A reader for fd (-1: a memory block will be installed by the owner), or
 * NULL when size < 2 or memory is exhausted (nothing left allocated). */
MOX_API mox_line_reader *mox_line_reader_new(int32_t fd, uint64_t size);

/* Prepares the reader for a new source of the same mode; clears `eof` and
 * `error`. */
MOX_API void mox_line_reader_reset(mox_line_reader *reader, int32_t fd);

/* The next line (NUL-terminated content of `line`; its length is
 * line->length and may count NUL bytes of the input), or NULL at the end of
 * the input (`eof` set) or when the line cannot grow (`eof` clear).
 * Valid until the next next/reset/free on this reader. */
MOX_API char *mox_line_reader_next(mox_line_reader *reader);

/* Releases `line`, the reader's own block (never a caller's) and the record. */
MOX_API void mox_line_reader_free(mox_line_reader *reader);

/* ------------------------------------------------------------------------ */
/* Header unfolder                                                          */
/* ------------------------------------------------------------------------ */

/* Hands out logical header lines: a header line joined with its
 * continuation lines (each losing exactly its first character, the space
 * or tab), reading one physical line ahead. */
#define MOX_UNFOLD_KEPT 64 /* folds of a logical line remembered */

typedef struct mox_unfolder {
    uint8_t eof;             /* the current header block is finished */
    mox_line_reader *reader; /* owned */
    mox_buffer *logical;     /* the logical line handed out; owned */
    mox_buffer *lookahead;   /* the physical line read ahead; owned */
    /* Where the logical line handed out was joined, so that a caller can
     * unfold it as RFC 5322 section 2.2.3 does (removing only the line
     * break): the number of continuation lines, and for the first
     * MOX_UNFOLD_KEPT of them the offset in the logical line where each
     * begins and the space or tab it lost. */
    uint32_t folds;
    uint32_t fold_at[MOX_UNFOLD_KEPT];
    char fold_blank[MOX_UNFOLD_KEPT];
    /* Set through mox_set_lenient (MOX_LENIENT_HEADERS): a line that is
     * neither a field nor a continuation ends the header block, and is
     * handed out again as the first line of the body. */
    uint8_t lenient;
    uint8_t held;          /* such a line was read after the logical line
                            * handed out: the block ends at the next call
                            * (2: a long one, looked at in memory and left
                            * for the body to read) */
    uint8_t ended_at_body; /* the block just ended at such a line, not at an
                            * empty line */
    /* Limits of one header block (UINT64_MAX: none, as mox_unfolder_new
     * sets them; a parser sets them with mox_set_limit).  A line that would
     * take the block past block_max bytes (lines counted with their
     * breaks), or that begins a field past fields_max, ends the block
     * there, as a line that is no field does leniently: it and the rest are
     * the body's (ended_at_body).  A field is kept to its first field_max
     * bytes (logical line); the rest of it is read and dropped. */
    uint64_t block_max;
    uint64_t fields_max;
    uint64_t field_max;
    uint64_t block_bytes;  /* bytes of the block read so far */
    uint64_t block_fields; /* fields (logical lines) of the block begun */
    uint8_t limits_hit;    /* MOX_UNFOLD_... bits of the block read last, kept
                            * until the next block begins */
    uint8_t dropping;      /* the field being read was cut: its rest is dropped */
    uint8_t block_done;    /* the block ended: the next call begins a new one */
} mox_unfolder;

#define MOX_UNFOLD_BLOCK_LIMIT 1  /* the block ended at block_max */
#define MOX_UNFOLD_FIELDS_LIMIT 2 /* the block ended at fields_max */
#define MOX_UNFOLD_FIELD_CUT 4    /* a field was cut at field_max */

MOX_API mox_unfolder *mox_unfolder_new(int32_t fd, uint64_t size);
MOX_API void mox_unfolder_reset(mox_unfolder *unfolder, int32_t fd);

/* The next logical line, or NULL at the end of the header block (the empty
 * line is consumed).  Valid until the next next/reset/free. */
MOX_API char *mox_unfolder_next(mox_unfolder *unfolder);

/* NULL is ignored. */
MOX_API void mox_unfolder_free(mox_unfolder *unfolder);

/* ------------------------------------------------------------------------ */
/* Quote-aware string functions                                             */
/* ------------------------------------------------------------------------ */

/* 1 for space or tab. */
MOX_API int mox_is_blank(unsigned char c);

/* 1 for tab, space, comma or semicolon. */
MOX_API int mox_is_fold_point(unsigned char c);

/* New string (caller frees): the text without its (...) comments; quotes
 * and escape pairs outside comments kept.  NULL when memory is exhausted. */
MOX_API char *mox_strip_comments(const char *text);

/* Pointer to the first byte outside quotes that equals `byte` (NUL: none)
 * or is in `stops` (NULL: none), else to the terminating NUL.  Never NULL.
 * Escape pairs and quotes are never found. */
MOX_API char *mox_find_unquoted(char *text, char byte, const char *stops);

/* New string (caller frees): quotes dropped, escape pairs resolved.  NULL
 * when memory is exhausted. */
MOX_API char *mox_unquote(const char *text);

/* New copy (caller frees); NULL or "" gives a block of two zero bytes.
 * NULL only when memory is exhausted. */
MOX_API char *mox_strdup(const char *text);

/* ------------------------------------------------------------------------ */
/* Header record and parameters                                             */
/* ------------------------------------------------------------------------ */

typedef struct mox_param {
    char *name;  /* unquoted; NULL for a bare value */
    char *value; /* unquoted; NULL when empty */
    struct mox_param *next;
} mox_param;

typedef struct mox_header {
    mox_param *params;      /* list head node (its name/value unused), or NULL */
    mox_param *params_tail; /* last node while building; not owned */
    char *name;             /* comment-free text before the colon */
    char *value;            /* comment-free text after the colon and spaces */
    char *raw;              /* exact copy of the logical line */
} mox_header;

/* A new record (caller releases with mox_header_free); a line that is not
 * a header gives a record with every field NULL.  NULL only when memory is
 * exhausted. */
MOX_API mox_header *mox_header_parse(const char *line);

/* NULL is ignored. */
MOX_API void mox_header_free(mox_header *header);

/* The value (possibly NULL) of the first named parameter equal to key,
 * ignoring ASCII case; NULL when there is none.  Owned by the record. */
MOX_API char *mox_param_lookup(const mox_header *header, const char *key);

/* Appends a zeroed parameter after *tail and makes it the tail; NULL when
 * memory is exhausted, with nothing changed. */
MOX_API mox_param *mox_param_append(mox_param **tail);

/* ------------------------------------------------------------------------ */
/* Content codes                                                            */
/* ------------------------------------------------------------------------ */

#define MOX_TABLE_CONTENT_TYPE 0
#define MOX_TABLE_ENCODING 1
#define MOX_TABLE_DISPOSITION 2

#define MOX_CT_OTHER 0
#define MOX_CT_TEXT 1
#define MOX_CT_MULTIPART 2

#define MOX_ENC_OTHER 0
#define MOX_ENC_UNSET 1
#define MOX_ENC_BASE64 2
#define MOX_ENC_7BIT 4
#define MOX_ENC_8BIT 8
#define MOX_ENC_QP 16
#define MOX_ENC_BINARY 32
/* The uuencode transfer encodings ("x-uuencode", "uuencode", "x-uue"), for
 * mox_decoder_new.  mox_content_code never returns it; the decoding layer
 * gives it where a body is uuencoded. */
#define MOX_ENC_UUENCODE 64

#define MOX_DISP_NONE 0
#define MOX_DISP_INLINE 1
#define MOX_DISP_ATTACHMENT 2
#define MOX_DISP_FORMDATA 4

typedef struct mox_content_row {
    const char *prefix; /* NULL ends the rows */
    int32_t code;
} mox_content_row;

typedef struct mox_content_table {
    int32_t default_code;
    const mox_content_row *rows;
} mox_content_table;

MOX_API extern const mox_content_table mox_content_type_table;
MOX_API extern const mox_content_table mox_encoding_table;
MOX_API extern const mox_content_table mox_disposition_table;

/* The code of the first row whose prefix begins value (ASCII case
 * ignored); the table's default for NULL or no match; 0 for an unknown
 * selector. */
MOX_API int32_t mox_content_code(const char *value, uint8_t selector);

/* ------------------------------------------------------------------------ */
/* Address lists                                                            */
/* ------------------------------------------------------------------------ */

typedef struct mox_address {
    char *name;   /* display name, or NULL */
    char *local;  /* local part, quotes kept, or NULL */
    char *domain; /* domain (may be empty), or NULL */
    struct mox_address *next;
} mox_address;

typedef struct mox_address_list {
    char *group;       /* group name, unquoted, or NULL */
    uint64_t count;    /* number of nodes after head */
    mox_address *head; /* list head node; its strings are unused */
} mox_address_list;

/* A new list (caller releases with mox_address_list_free); NULL text is an
 * empty text.  NULL only when memory is exhausted. */
MOX_API mox_address_list *mox_address_list_parse(const char *text);

/* Parses one list item, writing NUL bytes into it.  NULL only when memory
 * is exhausted. */
MOX_API mox_address *mox_address_parse(char *item);

/* Releases one node and its strings (not the nodes after it); NULL ignored. */
MOX_API void mox_address_free(mox_address *address);

/* Releases every node, the head, the group and the list (not NULL). */
MOX_API void mox_address_list_free(mox_address_list *list);

/* An address field read as mail readers show it (RFC 5322 section 3.4):
 * mailboxes with their display names, comments and emails, and the groups
 * they belong to.  Beside mox_address_list_parse, which keeps its own
 * reading: here a group closes at its ";", any number of groups may stand
 * in one field, comments nest and are kept apart from the rest of the item,
 * and an item that is not an address keeps its text as its email.  An item
 * that is empty or only a comment is no mailbox. */
typedef struct mox_mailbox {
    const char *name;    /* display name as written (RFC 2047 words not
                          * decoded; unquoted when the item is an address),
                          * trimmed; NULL when there is none */
    const char *comment; /* the item's comments, quoted pairs resolved,
                          * joined by one space, trimmed; NULL when none */
    const char *email;   /* "local@domain"; for an item that is no address,
                          * its text (inside its angle brackets when it has
                          * them), trimmed, which may be "" */
    int64_t group;       /* index in the list's groups, or -1 for none */
} mox_mailbox;

typedef struct mox_mailbox_group {
    const char *name; /* as written, unquoted (RFC 2047 words not decoded);
                       * NULL when empty */
    uint64_t first;   /* index of its first mailbox */
    uint64_t count;   /* how many mailboxes it holds (may be 0) */
} mox_mailbox_group;

typedef struct mox_mailbox_list {
    mox_mailbox *mailboxes; /* in the order written; NULL when count is 0 */
    uint64_t count;
    mox_mailbox_group *groups; /* in the order written; NULL when none */
    uint64_t group_count;
} mox_mailbox_list;

/* Reads length bytes of an address field's value (NULL text is an empty
 * text) into one block, released with mox_mailbox_list_free.  NULL only
 * when memory is exhausted. */
MOX_API mox_mailbox_list *mox_mailbox_list_parse(const char *text, size_t length);

/* Releases a list from mox_mailbox_list_parse; NULL ignored. */
MOX_API void mox_mailbox_list_free(mox_mailbox_list *list);

/* ------------------------------------------------------------------------ */
/* Parser and part records                                                  */
/* ------------------------------------------------------------------------ */

#define MOX_SRC_FD 1     /* source: pointer to an int32_t descriptor */
#define MOX_SRC_BUFFER 2 /* source: pointer to a mox_block */
#define MOX_READ_BLOCK 1000

/* A caller's message in memory: data[length] must be NUL.  The parser reads
 * it in place, never writes or releases it. */
typedef struct mox_block {
    char *data;
    uint64_t length;
} mox_block;

typedef struct mox_boundary {
    char *text;   /* boundary without the leading "--"; owned */
    int8_t depth; /* the stack's depth just after this entry was pushed */
    struct mox_boundary *next;
} mox_boundary;

typedef struct mox_boundary_stack {
    int8_t depth;          /* number of entries */
    mox_boundary *head;    /* sentinel entry */
    mox_boundary *current; /* last pushed, matched or found; what pop removes */
} mox_boundary_stack;

#define MOX_BOUNDARY_NONE 0
#define MOX_BOUNDARY_SEPARATOR 1
#define MOX_BOUNDARY_CLOSE 2
#define MOX_BOUNDARY_MAX 127 /* a push onto a full stack is refused */

typedef struct mox_part {
    char *filename;           /* Content-Type name= or Content-Disposition filename= */
    char *boundary_line;      /* the line that ended the body, or NULL */
    char *boundary;           /* boundary of the part's depth, or NULL */
    int8_t depth;             /* stack depth at begin, or -1 */
    char *content_type_value; /* main value of the last Content-Type */
    int32_t content_type;     /* MOX_CT_... */
    int32_t encoding;         /* MOX_ENC_... */
    int32_t disposition;      /* MOX_DISP_... */
    /* Kept as the part's headers are read and decoded when asked for; see
     * mox_part_file_name. */
    char *file_name;        /* decoded file name (UTF-8) once asked for, or NULL */
    char *charset;          /* Content-Type charset parameter, or NULL */
    char *name_line;        /* last Content-Type line with a name parameter */
    char *filename_line;    /* last Content-Disposition line with a filename */
    uint8_t file_name_done; /* file_name was decoded */
} mox_part;

typedef struct mox_parser {
    int32_t flags;                  /* as given to mox_begin */
    int32_t content_type;           /* MOX_CT_... of the message */
    char *content_type_value;       /* main value of the last Content-type */
    char *line;                     /* copy of the last line handed out */
    mox_unfolder *unfolder;         /* NULL only with flags 0 */
    mox_header *header;             /* current header record */
    mox_boundary_stack *boundaries; /* NULL until a multipart boundary */
    mox_part *part;                 /* current MIME part */
    /* The message's own content fields, filled as its top-level headers
     * are read and cleared by mox_restart; see mox_message_file_name. */
    char *message_file_name;     /* as mox_part's file_name */
    char *message_charset;       /* Content-Type charset, or NULL */
    int32_t message_encoding;    /* MOX_ENC_...; MOX_ENC_UNSET without one */
    char *message_name_line;     /* as mox_part's name_line */
    char *message_filename_line; /* as mox_part's filename_line */
    uint8_t message_file_name_done;
    int32_t lenient;   /* MOX_LENIENT_... bits (see mox_set_lenient) */
    uint32_t unclosed; /* lenient boundaries: multiparts ended without their
                        * closing line so far (a count that only grows) */

    /* Limits (mox_set_limit). */
    uint64_t limits[7]; /* by MOX_LIMIT_... code, as mox_set_limit set them
                         * (0: none); [0] unused */
    int32_t push_cap;   /* with push_capped, boundaries are pushed only
                         * while the stack holds fewer entries (the depth
                         * limit; the message model lowers it for an entity
                         * at the limit) */
    uint8_t push_capped;
    uint8_t push_refused; /* a boundary was refused at push_cap */
    uint8_t parts_over;   /* the part limit was reached: no line is a
                           * boundary line any more */
    /* The library's own: a released record's block, kept for the next
     * record to be built in. */
    mox_header *spare_header;
} mox_parser;

typedef void (*mox_header_action)(mox_parser *parser, mox_header *header, mox_part *part);

typedef struct mox_header_handler {
    const char *name; /* NULL ends the table */
    mox_header_action action;
} mox_header_handler;

MOX_API extern const mox_header_handler mox_top_header_table[];
MOX_API extern const mox_header_handler mox_part_header_table[];

/* Frees the part's strings and the record (not NULL). */
MOX_API void mox_part_free(mox_part *part);

/* ------------------------------------------------------------------------ */
/* Parser handle                                                            */
/* ------------------------------------------------------------------------ */

/* A parser over a descriptor (flags MOX_SRC_FD, source points to an
 * int32_t) or a memory block (MOX_SRC_BUFFER, source points to a
 * mox_block), or with no source (flags 0: every read gives NULL).  NULL on
 * exhausted memory, unknown flags or an empty block; nothing is left
 * allocated.  The descriptor is never closed by the parser. */
MOX_API mox_parser *mox_begin(int32_t flags, void *source);

/* How a parser reads mail that breaks the rules, as mail readers (Python's
 * email package, GMime) read it; none is on unless asked for.  The message
 * model (mox_walk) turns them all on. */
#define MOX_LENIENT_HEADERS                                                                        \
    1 /* a line that is neither a header field                                                     \
       * ("name:") nor a continuation ends the                                                     \
       * header block and is the body's first line;                                                \
       * so is the first line of a block that does                                                 \
       * not begin with a field */
#define MOX_LENIENT_BOUNDARIES                                                                     \
    2 /* blanks after a boundary line are                                                          \
       * transport padding (RFC 2046 section                                                       \
       * 5.1.1); the innermost open multipart with                                                 \
       * the boundary takes the line; a line of an                                                 \
       * outer multipart ends every multipart                                                      \
       * inside it; a boundary may be given in                                                     \
       * RFC 2231 form (boundary*=, boundary*0=) */
#define MOX_LENIENT_ALL 3

/* Sets the MOX_LENIENT_... bits (kept across mox_restart). */
MOX_API void mox_set_lenient(mox_parser *parser, int32_t flags);

/* Limits for mail from strangers (servers): each bounds what one message
 * can make a parser hold or hand out.  Past a limit nothing is refused and
 * nothing aborts: the parser reads on as described, and the message model
 * notes a defect (MOX_DEFECT_..._LIMIT).  A value of 0 sets no limit (the
 * structural bound MOX_BOUNDARY_MAX on nesting stays).  The defaults are
 * many times what real mail was measured to need, and bound what one
 * message can make a parser hold to a few megabytes. */
#define MOX_LIMIT_HEADER_BYTES                                                                     \
    1 /* bytes of one header block, lines counted with                                             \
       * their breaks (default 1 MiB): the line that would                                         \
       * pass it and the rest of the block are read as the                                         \
       * body's first lines, nothing dropped */
#define MOX_LIMIT_FIELDS                                                                           \
    2 /* fields of one header block (default 10000): the                                           \
       * field past it and the rest of the block are read                                          \
       * as the body's first lines */
#define MOX_LIMIT_FIELD_BYTES                                                                      \
    3 /* bytes of one field as the unfolder joins it                                               \
       * (default 1 MiB): the field is cut there, the rest                                         \
       * of it read and dropped */
#define MOX_LIMIT_PARTS                                                                            \
    4 /* parts of a message, attached messages and                                                 \
       * uuencoded files counted (default 10000; message                                           \
       * model only): the part past it and all after it                                            \
       * are one application/octet-stream leaf read as it                                          \
       * stands, boundary lines included; no attached                                              \
       * message or uuencoded file begins past it */
#define MOX_LIMIT_DEPTH                                                                            \
    5 /* depth of a part, the message being 0 (default                                             \
       * 100, at most MOX_BOUNDARY_MAX): a multipart or an                                         \
       * attached message at the limit is one leaf, its                                            \
       * parts left in its body */
#define MOX_LIMIT_LINE_BYTES                                                                       \
    6 /* bytes of one line before its break (default 1                                             \
       * MiB): a longer line is handed out in pieces (see                                          \
       * mox_line_reader.line_max), which is never a                                               \
       * boundary line; in a header block the pieces are                                           \
       * joined again */
#define MOX_LIMIT_LAST 6

/* Sets a limit (kept across mox_restart).  1, or 0 with nothing changed for
 * an unknown limit or a depth above MOX_BOUNDARY_MAX.  A limit set while a
 * message is read applies from the next line read. */
MOX_API int mox_set_limit(mox_parser *parser, int32_t limit, uint64_t value);

/* The limit's value (0: none), or 0 for an unknown limit. */
MOX_API uint64_t mox_get_limit(const mox_parser *parser, int32_t limit);

/* The default of a limit, which every new parser starts with; 0 for an
 * unknown limit. */
MOX_API uint64_t mox_limit_default(int32_t limit);

/* The name of a limit as the programs take it ("header-bytes", "fields",
 * "field-bytes", "parts", "depth", "line-bytes"), NULL for an unknown one;
 * and the limit a name gives (ASCII case ignored), 0 for none. */
MOX_API const char *mox_limit_name(int32_t limit);
MOX_API int32_t mox_limit_code(const char *name);

/* The next top-level header record, or NULL at the end of the header
 * block.  Valid until the next header call, mox_release_header,
 * mox_restart or mox_end. */
MOX_API mox_header *mox_next_header(mox_parser *parser);

/* The next top-level body line, or NULL at the end of the input or at a
 * boundary line (then held in parser->line).  Valid until the next read
 * from this parser. */
MOX_API char *mox_next_line(mox_parser *parser);

/* Length in bytes of the line last handed out by mox_next_line or
 * mox_part_next_line (it may count NUL bytes of the input). */
MOX_API uint64_t mox_line_length(const mox_parser *parser);

/* 1 when the input is exhausted. */
MOX_API int mox_is_eof(const mox_parser *parser);

/* Points the parser at the next message of the same source kind; drops the
 * header, line, boundary stack and content type. */
MOX_API void mox_restart(mox_parser *parser, void *source);

/* Releases the parser and everything it owns (not NULL). */
MOX_API void mox_end(mox_parser *parser);

MOX_API void mox_release_header(mox_parser *parser);

/* Keeps a copy of line in parser->line: 1 on success, 0 for NULL or
 * exhausted memory (then parser->line is NULL). */
MOX_API int mox_keep_line(mox_parser *parser, const char *line);

/* Makes the line reader read the caller's block in place: 1, or 0 with
 * nothing changed for a NULL block, NULL data or length 0. */
MOX_API int mox_attach_block(mox_parser *parser, const mox_block *block);

MOX_API void mox_top_content_type(mox_parser *parser, mox_header *header, mox_part *part);

/* ------------------------------------------------------------------------ */
/* Boundary stack                                                           */
/* ------------------------------------------------------------------------ */

MOX_API mox_boundary_stack *mox_boundary_stack_new(void);
MOX_API void mox_boundary_stack_free(mox_boundary_stack *stack);
MOX_API mox_boundary *mox_boundary_new(void);
MOX_API void mox_boundary_remove(mox_boundary_stack **stack, mox_boundary *entry);

/* 1 when pushed; 0 without a stack, on exhausted memory or when the stack
 * already holds MOX_BOUNDARY_MAX entries (stack unchanged). */
MOX_API int mox_boundary_push(mox_parser *parser, const char *text);

/* Classifies the text after a line's leading "--". */
MOX_API int32_t mox_boundary_match(mox_parser *parser, const char *text);

/* 1 when the current entry was removed, 0 when there was none. */
MOX_API int mox_boundary_pop(mox_parser *parser);

/* Text of the first entry carrying depth (owned by the stack), or NULL. */
MOX_API char *mox_boundary_at_depth(mox_parser *parser, int8_t depth);

/* Debugging aid: prints the stack on standard output. */
MOX_API void mox_boundary_dump(mox_parser *parser);

/* ------------------------------------------------------------------------ */
/* MIME part reader                                                         */
/* ------------------------------------------------------------------------ */

/* Starts the next part: 1, or 0 when the record cannot be allocated. */
MOX_API int32_t mox_part_begin(mox_parser *parser);

/* The next header of the current part, or NULL at the end of its header
 * block (or without a current part). */
MOX_API mox_header *mox_part_next_header(mox_parser *parser);

/* The next body line of the current part, or NULL when its body has ended
 * (part->boundary_line and part->depth tell how). */
MOX_API char *mox_part_next_line(mox_parser *parser);

MOX_API void mox_part_content_type(mox_parser *parser, mox_header *header, mox_part *part);
MOX_API void mox_part_transfer_encoding(mox_parser *parser, mox_header *header, mox_part *part);
MOX_API void mox_part_disposition(mox_parser *parser, mox_header *header, mox_part *part);

/* ------------------------------------------------------------------------ */
/* Base64                                                                   */
/* ------------------------------------------------------------------------ */

/* Caller-owned decoding table, filled once by mox_base64_init. */
typedef struct mox_base64_table {
    uint8_t valid[256];
    uint8_t digit[256];
} mox_base64_table;

MOX_API void mox_base64_init(mox_base64_table *table);

/* Decodes one NUL-terminated text (bytes outside the alphabet skipped; the
 * first "=" ends it), appending to out.  1 when the text ends on a group
 * boundary or at valid padding, 0 when malformed. */
MOX_API int mox_base64_decode(const mox_base64_table *table, mox_buffer *out, const char *text);

/* Appends the base64 text of in's bytes to out, in lines of 72 characters
 * ended by CR LF.  1 on success, 0 when an append failed. */
MOX_API int mox_base64_encode(mox_buffer *out, const mox_buffer *in);

/* ------------------------------------------------------------------------ */
/* Quoted-printable                                                         */
/* ------------------------------------------------------------------------ */

/* Decodes one NUL-terminated line (line break included), appending to
 * out.  1 when decoded to its end, 0 when it ends inside an escape. */
MOX_API int mox_qp_decode(mox_buffer *out, const char *text);

/* 0..15 for a hex digit (either case), 0 for anything else. */
MOX_API int mox_qp_hex_value(unsigned char ch);

MOX_API unsigned char mox_qp_hex_pair(unsigned char high, unsigned char low);

/* ------------------------------------------------------------------------ */
/* Uuencode                                                                 */
/* ------------------------------------------------------------------------ */

/* 1 when the line (its break, if any, included in length or not) is the
 * "begin MODE NAME" line that opens uuencoded data: "begin" at its start,
 * blanks, a mode of 3 or 4 octal digits, blanks, then a non-empty name
 * running to the end of the line (blanks inside it kept, trailing blanks
 * and CR not part of it).  Then *mode gets the mode and *name, *name_length
 * the name within line; each may be NULL.  0 otherwise, nothing written
 * ("begin" alone, "beginning ...", "begin-base64 ..."). */
MOX_API int mox_uu_begin_line(const char *line, size_t length, uint32_t *mode, const char **name,
                              size_t *name_length);

/* 1 when the line is "end", trailing blanks, CR and LF allowed; else 0. */
MOX_API int mox_uu_end_line(const char *line, size_t length);

/* ------------------------------------------------------------------------ */
/* Dates                                                                    */
/* ------------------------------------------------------------------------ */

/* A Date header value read by RFC 5322 §3.3, its obsolete forms (§4.3)
 * included.  Every field is in range once mox_date_parse or mox_date_read
 * succeeded. */
typedef struct mox_date {
    int32_t year;         /* 1900..9999; two- and three-digit years mapped
                           * as §4.3 says (00-49: 2000+, 50-999: 1900+) */
    int32_t offset;       /* zone in minutes east of UTC, -1439..1439 */
    uint8_t month;        /* 1..12 */
    uint8_t day;          /* 1..length of the month (leap years counted) */
    uint8_t hour;         /* 0..23 */
    uint8_t minute;       /* 0..59 */
    uint8_t second;       /* 0..60 (60: a leap second); 0 when not given */
    uint8_t has_seconds;  /* 1 when the value gave seconds */
    uint8_t zone_unknown; /* 1 for "-0000" and military letters (and with
                           * mox_date_read a missing or unknown zone): the
                           * time is UTC, the sender's local zone unknown
                           * (offset 0) */
    int8_t weekday;       /* day-of-week as written, 0 (Sunday)..6, or -1
                           * when absent; never checked against the date */
} mox_date;

/* Bytes mox_date_format needs: "2003-07-01T10:52:37+02:00" and a NUL. */
#define MOX_DATE_RFC3339_SIZE 26

/* Reads the length bytes at text (no NUL needed; a NUL byte is an ordinary
 * byte that no date contains), for example a Date header's value.
 * Accepted beyond the strict grammar: comments and folding white space
 * between any two tokens, names in any letter case, full day and month
 * names, a day-of-week without its comma, one-digit day, hour, minute and
 * second, missing seconds, the zone "UTC", a three-digit numeric zone
 * ("-600": a one-digit hour), and after the zone one word of letters
 * ("+0200 CEST", ignored).  A missing or unknown zone ("CET", "GMT+0100"),
 * a value out of range or any other text makes it fail.
 * 1 with *date filled; 0 when the text is not such a date (*date
 * unchanged).  Allocates nothing. */
MOX_API int mox_date_parse(const char *text, size_t length, mox_date *date);

/* Reads a date as mail readers do: exactly as mox_date_parse when it
 * succeeds; otherwise the free forms mail programs write, where Python's
 * email.utils and GMime read them alike:
 *   - no zone ("Wed, 15 Feb 1995 09:38:18"), or a zone that cannot be
 *     mapped ("CET", "MET DST", "GMT+0100", "+02:00"): read as "-0000"
 *     (zone_unknown 1, offset 0; RFC 5322 §3.3).  Among up to four zone
 *     words the first numeric zone or RFC 5322 name counts ("CET +0100" is
 *     +0100);
 *   - the month before the day, a comma after the day or the year:
 *     "Wednesday, April 03, 2002 5:56 AM", "May 3 2006 00:09:22 +0200";
 *   - asctime: "Wed May  3 00:09:22 2006", a zone before or after the year;
 *   - the date's parts joined by dashes: "3-May-2006", "03-May-06";
 *   - weekday names cut after three letters or more ("Tues", "Thurs")
 *     before a comma;
 *   - AM and PM ("12 AM" is 00, "12 PM" 12; "13 AM" is refused).
 * Everything is range-checked as by mox_date_parse; dots between the
 * parts, the ISO form "2006-05-03 00:09:22", one-digit years, a date
 * without time and any text left over still fail.  1 with *date filled; 0
 * when the text is no date (*date unchanged).  Allocates nothing. */
MOX_API int mox_date_read(const char *text, size_t length, mox_date *date);

/* Writes the date as RFC 3339 with its offset and a terminating NUL, for
 * example "2003-07-01T10:52:37+02:00"; UT, GMT and "+0000" give "+00:00",
 * an unknown zone (zone_unknown) gives "-00:00" (RFC 3339 §4.3).  Missing
 * seconds are written as ":00".  The length written (25, NUL not counted);
 * 0 with nothing written when size < MOX_DATE_RFC3339_SIZE or a field is
 * out of the ranges above. */
MOX_API size_t mox_date_format(const mox_date *date, char *out, size_t size);

/* Seconds since 1970-01-01T00:00:00Z of the instant the date names (a leap
 * second counts as the first second of the next minute).  1 with *seconds
 * set; 0 when a field is out of range. */
MOX_API int mox_date_timestamp(const mox_date *date, int64_t *seconds);

/* ------------------------------------------------------------------------ */
/* Mbox archives                                                            */
/* ------------------------------------------------------------------------ */

/* An archive of messages, each introduced by an envelope line beginning
 * "From ".  Every line beginning "From " starts a message, whether or not an
 * empty line comes before it; the one empty line (LF or CR LF) before an
 * envelope line and at the end of the archive is framing and is not part of
 * a message.
 * A source whose first line does not begin "From " is not an mbox: it is
 * one message, taken whole.  Memory stays bounded by the longest line,
 * whatever the size of the archive or of a message. */
typedef struct mox_mbox mox_mbox;

/* mboxrd: a line matching ^>+From loses one '>' (undoing the quoting that
 * writers apply to "From " lines inside messages). */
#define MOX_MBOX_UNQUOTE 1

/* An archive read from fd (a pipe will do; never closed by the library), or
 * NULL for a negative fd or exhausted memory. */
MOX_API mox_mbox *mox_mbox_open_fd(int32_t fd, int32_t flags);

/* An archive whose bytes come from read(context, bytes, n), called as read(2)
 * would be (0 at the end, -1 when reading failed: see mox_mbox_failed); for
 * a part of a file read with pread, say.  NULL for a NULL read or exhausted
 * memory. */
MOX_API mox_mbox *mox_mbox_open_read(mox_read_fn read, void *context, int32_t flags);

/* An archive in the caller's block of `length` bytes (no terminating NUL
 * needed), which must stay unchanged and allocated until mox_mbox_free.
 * Without MOX_MBOX_UNQUOTE each message is walked in place, never copied.
 * NULL for NULL data with a non-zero length or exhausted memory. */
MOX_API mox_mbox *mox_mbox_open_memory(const char *data, uint64_t length, int32_t flags);

/* The parser, restarted on the next message, or NULL after the last one
 * (and when memory runs out or reading fails: see mox_mbox_failed).  What
 * the caller did not read of the previous message is passed over.  The
 * parser is the archive's: valid until the next mox_mbox_next or
 * mox_mbox_free, never to be restarted or ended by the caller.  Each message
 * reads as it would in a parser of its own (nothing of the previous
 * message's parts or content type is left).  A message
 * that ends before its headers are complete reads like any short input. */
MOX_API mox_parser *mox_mbox_next(mox_mbox *mbox);

/* Archive offset of the current message's envelope line (0 for a source
 * that is not an mbox). */
MOX_API uint64_t mox_mbox_offset(const mox_mbox *mbox);

/* The current message's envelope line without its line end (owned by the
 * archive, valid until the next mox_mbox_next; its first
 * MOX_LIMIT_LINE_BYTES bytes), its length in *length when length is not
 * NULL; NULL for a source that is not an mbox. */
MOX_API const char *mox_mbox_envelope(const mox_mbox *mbox, uint64_t *length);

/* Ends the current message and returns its size in bytes (after
 * unquoting; envelope and framing lines not counted).  What its parser has
 * not yet read is passed over: the parser's reads after this call end where
 * its input stood.  0 without a current message. */
MOX_API uint64_t mox_mbox_message_end(mox_mbox *mbox);

/* 1 when reading the archive failed or memory ran out; the archive then
 * ended early.  Sticky. */
MOX_API int mox_mbox_failed(const mox_mbox *mbox);

/* Sets a limit of the archive's parser (mox_set_limit), for every message
 * from the next mox_mbox_next on.  MOX_LIMIT_LINE_BYTES also bounds the
 * envelope line kept (mox_mbox_envelope): the rest of a longer one is
 * dropped.  1, or 0 as mox_set_limit fails. */
MOX_API int mox_mbox_set_limit(mox_mbox *mbox, int32_t limit, uint64_t value);

/* Releases the archive and its parser; NULL is ignored. */
MOX_API void mox_mbox_free(mox_mbox *mbox);

/* ------------------------------------------------------------------------ */
/* Decoding on request                                                      */
/* ------------------------------------------------------------------------ */

/* Nothing above decodes anything behind the caller's back; the calls below
 * turn raw items into what people read, when asked.  Damaged input is never
 * an error: it is decoded as far as it goes and reported in flags. */

/* How a line ended. */
typedef enum mox_eol {
    MOX_EOL_NONE = 0, /* at the end of the input, without a line break */
    MOX_EOL_LF = 1,
    MOX_EOL_CRLF = 2
} mox_eol;

/* How the line last handed out by mox_next_line or mox_part_next_line
 * ended (after a body ended at a boundary line: how that line ended), in
 * either source mode (before the first body line: how the last header line
 * read ended).  With it a part is written back byte for byte: each line,
 * then its line break. */
MOX_API mox_eol mox_line_eol(const mox_parser *parser);

/* Flags of the decoding calls (ORed together).  They describe the input;
 * none of them stops the decoding. */
#define MOX_DECODE_DAMAGED                                                                         \
    1 /* broken transfer encoding: bytes outside the                                               \
       * base64 alphabet or after its padding, a                                                   \
       * lone final symbol, a bad "=" escape, bad                                                  \
       * %XX, a broken uuencode line or a missing                                                  \
       * "begin" or "end"; decoded as described at                                                 \
       * each call */
#define MOX_DECODE_UNPADDED                                                                        \
    2 /* base64 ended without its padding; the                                                     \
       * bytes were decoded all the same */
#define MOX_DECODE_INVALID                                                                         \
    4 /* bytes invalid in their charset became                                                     \
       * U+FFFD (or, for US-ASCII, were read as                                                    \
       * described at mox_charset_to_utf8) */
#define MOX_DECODE_GUESSED                                                                         \
    8                           /* an unknown or missing charset: the text was                     \
                                 * read as UTF-8 where valid, windows-1252                         \
                                 * elsewhere */
#define MOX_DECODE_NO_MEMORY 16 /* memory ran out; the call returned NULL */

/* Receives decoded bytes, which are valid only during the call.  Returns 1
 * to go on; 0 stops the decoder for good (its feed and finish calls then
 * return 0 and write nothing more). */
typedef int (*mox_write_fn)(void *context, const char *bytes, size_t n);

/* A ready-made mox_write_fn: appends to the mox_buffer `context`; 0 when
 * the buffer cannot grow. */
MOX_API int mox_write_to_buffer(void *context, const char *bytes, size_t n);

/* ---- Streaming transfer decoder (RFC 2045 §6.7, §6.8) ---- */

/* How quoted-printable hard line breaks come out. */
#define MOX_LINES_ASIS 0 /* LF or CR LF, as in the input */
#define MOX_LINES_LF 1
#define MOX_LINES_CRLF 2

typedef struct mox_decoder mox_decoder;

/* A decoder for a MOX_ENC_... code writing to write(context, ...), or NULL
 * when memory is exhausted or write is NULL.  MOX_ENC_BASE64, MOX_ENC_QP
 * and MOX_ENC_UUENCODE decode; every other code (7bit, 8bit, binary, unset,
 * other) passes the bytes through unchanged.  `lines` (MOX_LINES_...) applies to
 * quoted-printable only and is taken as MOX_LINES_ASIS when unknown.  The
 * handle is one allocation of constant size (about 17 KB); it never
 * allocates again.  Release it with mox_decoder_free.
 *
 * base64: bytes outside the alphabet are skipped (white space and line
 * breaks silently, others with MOX_DECODE_DAMAGED); the first "=" ends the
 * data, and symbols after it are not decoded (DAMAGED); padding that is
 * missing is tolerated (MOX_DECODE_UNPADDED); a lone final symbol is
 * dropped (DAMAGED).
 *
 * quoted-printable: "=XX" in either letter case is the byte; "=" at the end
 * of a line, also with white space after it, is a soft line break; an "="
 * not followed by two hex digits is kept as it stands (DAMAGED); white
 * space at the end of a line (also the last, unbroken one) is dropped,
 * except for runs longer than 1024 bytes, which are kept so that memory
 * stays constant.  A lone CR is an ordinary byte.
 *
 * uuencode: lines up to a "begin" line (mox_uu_begin_line) are skipped.  A
 * data line's first character gives its byte count, then each four
 * characters give three bytes (a character c is worth (c - 32) & 63, so
 * "`" and " " are both 0); characters past those the count needs are
 * ignored.  A line of count 0 (or an empty one) ends the data and the
 * "end" line (mox_uu_end_line) the file; what follows is skipped up to the
 * next "begin" line, whose file is decoded too: files back to back come out
 * joined.  Broken mail is decoded as far as it goes (DAMAGED): a line with
 * a character outside " " .. "`" or fewer characters than its count needs
 * gives the bytes before that point; a line longer than 512 bytes is read
 * from its first 512 and the rest skipped (so never taken for "begin" or
 * "end"); a line of data that has no count character is skipped.  A file
 * without its "end" (when the input ends or the next "begin" comes) and an
 * input without any "begin" line are DAMAGED too.  LF and CR LF line
 * breaks are both read. */
MOX_API mox_decoder *mox_decoder_new(int32_t encoding, int lines, mox_write_fn write,
                                     void *context);

/* Feeds n bytes of encoded input, line breaks included as bytes (LF or CR
 * LF); the input may be cut anywhere, and the output is the same however
 * it is cut.  Decoded bytes reach the callback before the call returns,
 * except for the few an unfinished escape, group or line end holds back.
 * 1, or 0 once the callback has stopped the decoder.  data may be NULL
 * when n is 0. */
MOX_API int mox_decoder_feed(mox_decoder *decoder, const char *data, size_t n);

/* Feeds a line without its break, then the break given by eol: what
 * mox_decoder_feed does with the line's bytes followed by "\n" or "\r\n"
 * (or nothing, for MOX_EOL_NONE).  1, or 0 once stopped. */
MOX_API int mox_decoder_feed_line(mox_decoder *decoder, const char *line, size_t n, mox_eol eol);

/* Ends the input: writes what was held back and makes the decoder ready
 * for a new input (flags are kept until mox_decoder_free or
 * mox_decoder_clear_flags).  1, or 0 once stopped. */
MOX_API int mox_decoder_finish(mox_decoder *decoder);

/* MOX_DECODE_DAMAGED and MOX_DECODE_UNPADDED (base64 only) as met so
 * far. */
MOX_API int mox_decoder_flags(const mox_decoder *decoder);
MOX_API void mox_decoder_clear_flags(mox_decoder *decoder);

/* NULL is ignored. */
MOX_API void mox_decoder_free(mox_decoder *decoder);

/* ---- Charsets to UTF-8 ---- */

/* Charset names are matched ignoring ASCII case and surrounding white space,
 * with their IANA aliases ("latin1", "cp1252", "utf8", "x-unknown", ...);
 * names the table does not know are tried with iconv as they stand.
 *  - ISO-8859-1 and its aliases are read as windows-1252, as mail readers
 *    and browsers do: the two agree on every printable character, and bytes
 *    0x80..0x9F in mail labelled Latin-1 are almost always the Windows
 *    characters (curly quotes, the euro sign), never C1 controls.
 *  - GB2312 is read as GBK, EUC-KR and KS_C_5601-1987 as CP949, Big5 as
 *    Big5-HKSCS and Shift_JIS as CP932: each is the superset the label's
 *    senders actually write.
 *  - US-ASCII: bytes 0x80 and above are not ASCII (MOX_DECODE_INVALID); they
 *    are read as in an unknown charset, since such mail is in practice UTF-8
 *    or a Windows code page.
 *  - An unknown name, an empty one, NULL, "x-unknown", "unknown-8bit" and
 *    the like (MOX_DECODE_GUESSED): each valid UTF-8 sequence is taken as
 *    UTF-8, and each other byte as windows-1252 (bytes unassigned there
 *    become the C1 control of the same value).
 *  - In every other charset, a byte sequence that cannot be converted
 *    becomes U+FFFD (MOX_DECODE_INVALID); nothing is dropped. */

/* The UTF-8 form of n bytes in `charset`: a new NUL-terminated string
 * (caller frees) with its length in *length (when not NULL), the flags in
 * *flags (when not NULL).  NULL only when memory is exhausted (flags then
 * MOX_DECODE_NO_MEMORY).  bytes may be NULL when n is 0. */
MOX_API char *mox_charset_to_utf8(const char *charset, const char *bytes, size_t n, size_t *length,
                                  int *flags);

typedef struct mox_charset_decoder mox_charset_decoder;

/* A streaming converter from `charset` (as for mox_charset_to_utf8) to
 * UTF-8, writing to write(context, ...); NULL when memory is exhausted
 * (iconv's own allocation included) or write is NULL.  It carries a
 * character split between two feeds and a shift state (ISO-2022-JP) from
 * one feed to the next; its memory stays constant.  Release it with
 * mox_charset_decoder_free. */
MOX_API mox_charset_decoder *mox_charset_decoder_new(const char *charset, mox_write_fn write,
                                                     void *context);

/* Converts n more bytes (cut anywhere; bytes may be NULL when n is 0).  The
 * output does not depend on the cuts, except for damaged text in a
 * stateful charset (ISO-2022-JP, UTF-7), where iconv's recovery after the
 * damage may.  1, or 0 once the callback has stopped the converter. */
MOX_API int mox_charset_decoder_feed(mox_charset_decoder *decoder, const char *bytes, size_t n);

/* Ends the input: an unfinished character at the end becomes U+FFFD
 * (MOX_DECODE_INVALID), and the converter is ready for a new input.  1, or
 * 0 once stopped. */
MOX_API int mox_charset_decoder_finish(mox_charset_decoder *decoder);

/* MOX_DECODE_INVALID and MOX_DECODE_GUESSED as met so far. */
MOX_API int mox_charset_decoder_flags(const mox_charset_decoder *decoder);

/* NULL is ignored. */
MOX_API void mox_charset_decoder_free(mox_charset_decoder *decoder);

/* ---- Header words (RFC 2047) ---- */

/* The UTF-8 form of a header value holding encoded words
 * (=?charset?B?...?= and =?charset?Q?...?=, either letter case, with an
 * optional RFC 2231 language: =?utf-8*en?Q?...?=): a new NUL-terminated
 * string (caller frees), its length in *length and the flags in *flags
 * (each when not NULL).  NULL text is an empty one.  NULL only when memory
 * is exhausted (flags then MOX_DECODE_NO_MEMORY).
 *  - White space between two encoded words is dropped (RFC 2047 §6.2);
 *    white space next to other text is kept, and a folded value is
 *    unfolded (a line break before white space is removed).
 *  - Adjacent words in the same charset are joined before conversion, so a
 *    character split between two words survives.
 *  - Words glued to each other or to text are decoded, as mail programs do.
 *  - A word that is malformed (no charset, an encoding other than B or Q,
 *    white space inside, no closing "?=") is left exactly as it stands.
 *  - Damaged encoded text inside a well-formed word is decoded as far as it
 *    goes (MOX_DECODE_DAMAGED): base64 as for mox_decoder_new, Q with a bad
 *    "=" kept.
 *  - Text outside words is read as in an unknown charset (valid UTF-8 as
 *    it is, other bytes as windows-1252, then MOX_DECODE_GUESSED). */
MOX_API char *mox_decode_words(const char *text, size_t n, size_t *length, int *flags);

/* mox_decode_words with the text outside encoded words read one way for the
 * whole value: as UTF-8 when all of it is valid UTF-8, else all of it in
 * `charset` (as mox_charset_to_utf8 reads it; a sequence that does not
 * convert becomes U+FFFD, MOX_DECODE_INVALID).  Raw 8-bit header text has
 * no label; the charset of the message's text is its likeliest one, so
 * readers pass the charset of the first text/plain or text/html part that
 * names one other than US-ASCII.  windows-1252 stands in (with
 * MOX_DECODE_GUESSED) when charset is NULL or empty, or says nothing of
 * 8-bit bytes (US-ASCII, "unknown-8bit" and the like, a name the converter
 * does not know) or would misread the ASCII around them (UTF-16, UTF-32,
 * UTF-7, ISO-2022-*, HZ).  Encoded words, white space and folds are read
 * as by mox_decode_words; result, *length, *flags and memory exhaustion
 * likewise. */
MOX_API char *mox_decode_header_text(const char *text, size_t n, const char *charset,
                                     size_t *length, int *flags);

/* ---- Header parameters (RFC 2231) ---- */

/* The UTF-8 value of the parameter `name` (ASCII case ignored) of a parsed
 * header: a new NUL-terminated string (caller frees), its length in
 * *length and the flags in *flags (each when not NULL).  NULL when the
 * header has no such parameter or memory is exhausted (flags then
 * MOX_DECODE_NO_MEMORY).
 *  - name* (one extended value) is taken first; else the sections name*0,
 *    name*1*, ... in order of their numbers, whatever their order in the
 *    header, gaps tolerated, the first of a repeated number kept; else the
 *    plain name=.
 *  - In an extended value, charset'language' leads the first section and
 *    %XX is a byte (a bad % is kept as it stands: MOX_DECODE_DAMAGED); the
 *    bytes of all sections are joined and converted once (see
 *    mox_charset_to_utf8), so a character split between sections survives.
 *    A value without the two quotes or with an empty charset is read as a
 *    plain value is.
 *  - A plain value is read as in an unknown charset; RFC 2047 words in it
 *    are left as they stand (mox_decode_words decodes them). */
MOX_API char *mox_param_decode(const mox_header *header, const char *name, size_t *length,
                               int *flags);

/* ---- Decoded content fields ---- */

/* The current part's file name, decoded to UTF-8: the Content-Disposition
 * filename parameter, else the Content-Type name parameter (RFC 2231
 * sections and charsets, then RFC 2047 words in a plain value, as
 * mox_param_decode and mox_decode_words read them; an RFC 2231 value is
 * not decoded a second time, and a folded line keeps the blank of its fold
 * as RFC 5322 section 2.2.3 says).  Of several headers giving one, the last
 * counts.  Decoded at the first call after the header that gives it: the
 * walk itself decodes nothing.  NULL when the part has none (so far: the
 * headers read up to the call count) or memory ran out.  Owned
 * by the part: valid until the next mox_part_begin, mox_restart or
 * mox_end.  Only a name: it may hold "/", "..", control characters or
 * bidirectional controls, so make it safe before using it as a path or
 * showing it. */
MOX_API const char *mox_part_file_name(const mox_parser *parser);

/* The current part's Content-Type charset parameter as written (unquoted),
 * or NULL; lifetime as for mox_part_file_name. */
MOX_API const char *mox_part_charset(const mox_parser *parser);

/* The same fields for the message itself, from its top-level headers:
 * valid until mox_restart or mox_end.  A message that is not multipart
 * carries its content in its own body; these tell how to decode it. */
MOX_API const char *mox_message_file_name(const mox_parser *parser);
MOX_API const char *mox_message_charset(const mox_parser *parser);

/* MOX_ENC_... of the message's last Content-Transfer-Encoding header;
 * MOX_ENC_UNSET without one. */
MOX_API int32_t mox_message_encoding(const mox_parser *parser);

/* ---- Bodies ---- */

/* What a body reader writes. */
#define MOX_BODY_BYTES 0 /* the bytes the transfer encoding carries */
#define MOX_BODY_TEXT 1  /* those bytes converted from their charset to UTF-8 */

/* Reads one body after another line by line, as a walk hands the lines
 * out, and writes its content: CR LF kept as it stands for 7bit, 8bit,
 * binary and unknown encodings, base64 and quoted-printable decoded (see
 * mox_decoder_new), and with MOX_BODY_TEXT converted to UTF-8 (see
 * mox_charset_decoder_new).  Each line's break is held back until the next
 * line shows that the body goes on: the break before a boundary line
 * belongs to the boundary (RFC 2046 section 5.1.1), so a part's content
 * ends without it, and so does a part cut short by the end of the input;
 * the body of a message that is not multipart keeps its last break.  The
 * handle's memory stays constant whatever the size of a body. */
typedef struct mox_body_reader mox_body_reader;

/* A reader writing to write(context, ...).  With write NULL it only counts
 * (see mox_body_reader_size), without decoding: its flags then report only
 * MOX_DECODE_NO_MEMORY.  NULL when memory is exhausted. */
MOX_API mox_body_reader *mox_body_reader_new(mox_write_fn write, void *context);

/* Starts a body: its MOX_ENC_... code, the form (MOX_BODY_...), its charset
 * for MOX_BODY_TEXT (NULL: an unknown one), how quoted-printable hard line
 * breaks come out (MOX_LINES_...), and whether its last line break is
 * content (1 only for the body of a message that is not multipart).  Ends
 * a body left unfinished first.  1, or 0 when memory is exhausted. */
MOX_API int mox_body_reader_begin(mox_body_reader *reader, int32_t encoding, int form,
                                  const char *charset, int lines, int keeps_last_break);

/* One line of the body without its break, and how it ended.  1, or 0 once
 * the callback stopped the reader. */
MOX_API int mox_body_reader_line(mox_body_reader *reader, const char *line, size_t n, mox_eol eol);

/* A piece of a line that goes on (see mox_walk_next_piece): its bytes,
 * without a break, decoded as if they began the line or went on where the
 * piece before ended.  The line's last piece goes to mox_body_reader_line
 * with the line's break.  1, or 0 once the callback stopped the reader. */
MOX_API int mox_body_reader_piece(mox_body_reader *reader, const char *bytes, size_t n);

/* Ends the body: writes what was held back.  1, or 0 once stopped. */
MOX_API int mox_body_reader_end(mox_body_reader *reader);

/* Bytes of content of the body begun last, so far (decoded; before any
 * conversion to UTF-8). */
MOX_API uint64_t mox_body_reader_size(const mox_body_reader *reader);

/* MOX_DECODE_... bits met in the body begun last. */
MOX_API int mox_body_reader_flags(const mox_body_reader *reader);

/* NULL is ignored. */
MOX_API void mox_body_reader_free(mox_body_reader *reader);

/* ------------------------------------------------------------------------ */
/* Message model                                                            */
/* ------------------------------------------------------------------------ */

/* A message read as a tree in one pass over a parser: the message itself
 * first, then each part in the order of the input (a multipart before its
 * children), each with its place in the tree and its content fields, read
 * once from its headers.  Nothing is decoded unless asked for.  The text
 * after a nested multipart's closing line is its epilogue, which is no
 * part (RFC 2046 section 5.1.1): the walk passes over it. */
typedef struct mox_walk mox_walk;

/* The message or one of its parts.  Strings are lower case where the
 * field's values are case-insensitive tokens, NULL when the field is
 * absent, and owned by the walk: valid until it moves to the next entity.
 * The content fields are final once the entity's headers have been read
 * (mox_walk_next_line reads those not read yet). */
typedef struct mox_entity {
    int32_t index;       /* 0: the message; 1, 2, ...: parts in input order */
    int32_t parent;      /* index of the enclosing multipart; -1: the message */
    int32_t depth;       /* 0 for the message, 1 for its parts, ... */
    int32_t position;    /* place among its siblings, from 1 */
    const char *part_id; /* IMAP section number: "1", "2", "2.1", ...; for
                          * the message "1" when it is not multipart (its
                          * body is section 1), "" when it is */
    /* "type/subtype" of the last Content-Type header; without a readable
     * one RFC 2045 section 5.2's "text/plain" (RFC 2046 section 5.1.5: in a
     * multipart/digest, "message/rfc822"). */
    const char *media_type;
    const char *subtype;          /* points into media_type, after the "/" */
    uint8_t has_type;             /* a Content-Type header was given */
    uint8_t multipart;            /* media_type is multipart/... */
    int32_t encoding;             /* MOX_ENC_...; MOX_ENC_UNSET without a header */
    const char *encoding_name;    /* Content-Transfer-Encoding token */
    int32_t disposition;          /* MOX_DISP_... */
    const char *disposition_name; /* Content-Disposition token, comments
                                   * removed */
    const char *content_id;       /* without white space and angle brackets */
    const char *language;         /* Content-Language, comments removed */
    const char *location;         /* Content-Location, white space removed */
    const char *description;      /* Content-Description as written, unfolded
                                   * (RFC 2047 words not decoded) */
    uint64_t header_count;        /* headers of the entity read so far */
    uint8_t message;              /* an attached message read as an entity
                                   * of its own (MOX_WALK_MESSAGES) */
    /* MOX_WALK_UUENCODED: a piece of a text part's body handed out as an
     * entity of its own has the index of that part in `within` (-1 for
     * every other entity) and its parent, depth and position.  A uuencoded
     * file (uuencoded 1) is application/octet-stream, encoding
     * MOX_ENC_UUENCODE ("x-uuencode"), disposition attachment, its file name
     * that of its "begin" line, its part id the text part's with ".u1",
     * ".u2", ... after it; the text after a file (uuencoded 0) has the text
     * part's fields and part id. */
    int32_t within;
    uint8_t uuencoded;
} mox_entity;

/* A walk over a parser that has not been read from yet (or has just been
 * restarted: see mox_walk_restart).  The parser stays the caller's and must
 * outlive the walk; reading from it behind the walk's back leaves the walk
 * out of step.  NULL when memory is exhausted. */
MOX_API mox_walk *mox_walk_new(mox_parser *parser);

/* Begins again after the parser was restarted (mox_restart, mox_mbox_next). */
MOX_API void mox_walk_restart(mox_walk *walk);

/* What a walk reads besides the message's own parts (mox_walk_set_flags). */
#define MOX_WALK_MESSAGES                                                                          \
    1 /* descends into an attached message: after a                                                \
       * message/rfc822 or message/global part whose                                               \
       * body is not transfer-encoded (RFC 2046 section                                            \
       * 5.2.1 allows none), the message it encloses is                                            \
       * an entity of its own (message 1; its parent                                               \
       * the part; its part id the part's, "2", or "2.1"                                           \
       * when it is not multipart, as IMAP numbers its                                             \
       * body), followed by its parts ("2.1", "2.2") */

#define MOX_WALK_UUENCODED                                                                         \
    2 /* reads the files uuencoded inside text: a                                                  \
       * text/plain leaf that is not transfer-encoded                                              \
       * is cut before each "begin MODE NAME" line                                                 \
       * (mox_uu_begin_line); each file, up to its                                                 \
       * "end" line, and the text after it are                                                     \
       * entities of their own (mox_entity.within).                                                \
       * The text before a file ends with an empty                                                 \
       * line without a break: the break before                                                    \
       * "begin" is the text's */

/* Sets the MOX_WALK_... bits, kept across mox_walk_restart.  A part the walk
 * has begun to read the body of is not descended into. */
MOX_API void mox_walk_set_flags(mox_walk *walk, int32_t flags);

/* NULL is ignored. */
MOX_API void mox_walk_free(mox_walk *walk);

/* The next entity: the message on the first call, then each part; what is
 * left unread of the current one is passed over.  NULL after the last
 * (and when memory ran out: see mox_walk_failed). */
MOX_API const mox_entity *mox_walk_next(mox_walk *walk);

/* The entity the walk stands on, or NULL before the first and after the
 * last. */
MOX_API const mox_entity *mox_walk_entity(const mox_walk *walk);

/* The next header of the current entity (records of lines that are no
 * header included), or NULL at the end of its header block.  Valid until
 * the next read from the walk. */
MOX_API const mox_header *mox_walk_next_header(mox_walk *walk);

/* The next header of the current entity as mox_walk_next_header reads it,
 * without building its record: its logical line (mox_header.raw), and in
 * *name and *name_length (each when not NULL) its name as the record reads
 * it, not NUL-terminated (NULL for a line that is no header).  NULL at the
 * end of the header block.  Cheaper for a caller that wants only some of
 * the fields: most of a message's are never parsed.  Valid until the next
 * read from the walk. */
MOX_API const char *mox_walk_next_field(mox_walk *walk, const char **name, size_t *name_length);

/* The record of the header last handed out (mox_walk_next_field or
 * mox_walk_next_header), built when first asked for; NULL once body lines
 * are read or when memory ran out.  Valid until the next read from the
 * walk. */
MOX_API const mox_header *mox_walk_header(mox_walk *walk);

/* The current entity's next body line (for a multipart: its preamble),
 * without its break; its length in *length and its break in *eol (each
 * when not NULL).  Headers not read yet are passed over first.  NULL at the
 * end of the body.  Valid until the next read from the walk. */
MOX_API const char *mox_walk_next_line(mox_walk *walk, uint64_t *length, mox_eol *eol);

/* Bytes in each piece of a long line (mox_walk_next_piece): far more than
 * any boundary line (RFC 2046 section 5.1.1 allows 70 characters of
 * boundary). */
#define MOX_PIECE_SIZE 65536

/* The current entity's next body line as mox_walk_next_line hands it out,
 * except that a line longer than MOX_PIECE_SIZE bytes that cannot end the
 * body (a line that could be a boundary line of an open multipart, or a
 * "begin" or "end" line of a uuencoded file, is handed out whole) comes in
 * pieces of MOX_PIECE_SIZE bytes: *more is 1 for each piece the line goes
 * on after (its break MOX_EOL_NONE), 0 for the line's last piece or a whole
 * line, which carries the line's break.  Memory then stays constant
 * whatever the length of a line.  NULL at the end of the body.  Valid until
 * the next read from the walk; mox_walk_next_line after a piece hands out
 * the rest of the line. */
MOX_API const char *mox_walk_next_piece(mox_walk *walk, uint64_t *length, mox_eol *eol, int *more);

/* Reads the rest of the current entity's body into a body reader begun for
 * it by the entity's fields (its encoding, its charset for MOX_BODY_TEXT,
 * its last line break), and ends the body.  1, or 0 when memory ran out or
 * the reader stopped. */
MOX_API int mox_walk_read_body(mox_walk *walk, mox_body_reader *reader, int form, int lines);

/* Begins reader on the current entity's body as mox_walk_read_body does,
 * for a caller who feeds the lines itself.  1, or 0 when memory ran out. */
MOX_API int mox_walk_begin_body(const mox_walk *walk, mox_body_reader *reader, int form, int lines);

/* The current entity's file name decoded to UTF-8, as mox_part_file_name
 * reads it; the charset of its text (the Content-Type charset parameter,
 * RFC 2231 included, lower case; "us-ascii" for text without one, and so
 * for an entity without a Content-Type outside a digest, RFC 2045 section
 * 5.2).  Decoded when
 * first asked for (headers not read yet are read first, as for
 * mox_walk_param); NULL when there is none or memory ran out.  Owned by
 * the walk, valid until it moves on.  A uuencoded file (mox_entity.within)
 * has the name of its "begin" line, read as header text in the charset of
 * the text around it (mox_decode_header_text), and no charset. */
MOX_API const char *mox_walk_file_name(mox_walk *walk);
MOX_API const char *mox_walk_charset(mox_walk *walk);

/* The UTF-8 value of a parameter of the current entity's last
 * Content-Type (header "content-type") or Content-Disposition header, as
 * mox_param_decode reads it: a new string (caller frees), NULL when there
 * is none (flags then 0) or memory ran out (MOX_DECODE_NO_MEMORY). */
MOX_API char *mox_walk_param(mox_walk *walk, const char *header, const char *name, size_t *length,
                             int *flags);

/* The header last handed out (mox_walk_next_header, mox_walk_next_field) as RFC 5322 section
 * 2.2.3 unfolds it: only the line breaks of its folds removed.  Its value
 * (after the colon and the blanks after it), comments kept, its length in
 * *length.  Owned by the walk; valid until its next read.  NULL for a line
 * that is no header or when memory ran out. */
MOX_API const char *mox_walk_header_value(mox_walk *walk, size_t *length);

/* Bytes the walk has read: each line with its break (those of header
 * lines counted as LF), boundary lines included. */
MOX_API uint64_t mox_walk_bytes(const mox_walk *walk);

/* Faults of a message that the walk read past, as mail readers record them
 * (Python's email package keeps them as "defects" on each part): the walk
 * reads on and loses nothing, but the message is not as the RFCs write it. */
#define MOX_DEFECT_MISSING_HEADER_SEPARATOR                                                        \
    1 /* a header block ended at a line                                                            \
       * that is no field, taken as                                                                \
       * the body's first line */
#define MOX_DEFECT_INVALID_HEADER                                                                  \
    2 /* a line of a header block in                                                               \
       * which no field is found */
#define MOX_DEFECT_BOUNDARY_NOT_CLOSED                                                             \
    3 /* a multipart ended without its                                                             \
       * closing line (the input ended,                                                            \
       * or an enclosing boundary came) */
#define MOX_DEFECT_REUSED_BOUNDARY                                                                 \
    4 /* a nested multipart has the                                                                \
       * boundary of one around it */
#define MOX_DEFECT_NO_BOUNDARY                                                                     \
    5 /* a multipart type without a                                                                \
       * boundary: read as one leaf */
#define MOX_DEFECT_NO_PARTS                                                                        \
    6 /* a multipart in which no part                                                              \
       * begins */
#define MOX_DEFECT_MALFORMED_TYPE                                                                  \
    7 /* Content-Type parameters without                                                           \
       * the ";" before them */
#define MOX_DEFECT_DAMAGED_ENCODING                                                                \
    8 /* base64, quoted-printable or                                                               \
       * uuencode text that does not                                                               \
       * decode cleanly */
#define MOX_DEFECT_INVALID_CHARSET                                                                 \
    9 /* bytes that are no text in                                                                 \
       * the charset named */
/* Limits (mox_set_limit) the message went past; each is noted on the
 * entity concerned. */
#define MOX_DEFECT_HEADER_BYTES_LIMIT                                                              \
    10 /* the header block was longer than                                                         \
        * MOX_LIMIT_HEADER_BYTES: its rest is                                                      \
        * read as the body */
#define MOX_DEFECT_FIELDS_LIMIT                                                                    \
    11 /* more fields than MOX_LIMIT_FIELDS:                                                       \
        * the rest of the block is read as the                                                     \
        * body */
#define MOX_DEFECT_FIELD_BYTES_LIMIT                                                               \
    12 /* a field longer than                                                                      \
        * MOX_LIMIT_FIELD_BYTES was cut */
#define MOX_DEFECT_PARTS_LIMIT                                                                     \
    13 /* MOX_LIMIT_PARTS was reached: this                                                        \
        * leaf holds the rest of the message, or                                                   \
        * this part keeps the message or file                                                      \
        * that would have been one more */
#define MOX_DEFECT_DEPTH_LIMIT                                                                     \
    14 /* a multipart or attached message at                                                       \
        * MOX_LIMIT_DEPTH read as one leaf */
#define MOX_DEFECT_LINE_BYTES_LIMIT                                                                \
    15 /* a body line longer than                                                                  \
        * MOX_LIMIT_LINE_BYTES, handed out in                                                      \
        * pieces */
#define MOX_DEFECT_LAST 15

typedef struct mox_defect {
    int32_t entity; /* index of the entity concerned (0: the message) */
    int32_t kind;   /* MOX_DEFECT_... */
} mox_defect;

/* The defects met so far in the message, in the order they were met, each
 * kind noted once per entity, at most MOX_DEFECTS_KEPT of them (memory stays
 * constant); the count in *count.  Owned by the walk: valid until the next
 * read from it; the list starts empty with each message.  Those of an
 * entity's body are known once the body was read (mox_walk_read_body, or
 * mox_walk_note_body after a caller's own reading). */
#define MOX_DEFECTS_KEPT 64
MOX_API const mox_defect *mox_walk_defects(const mox_walk *walk, size_t *count);

/* Notes the defects a body reader met in the current entity's body
 * (damaged encoding, bytes invalid in the charset), for a caller that read
 * it itself from mox_walk_begin_body. */
MOX_API void mox_walk_note_body(mox_walk *walk, const mox_body_reader *reader);

/* The name of a MOX_DEFECT_... kind as records write it
 * ("missing-header-separator", ...); NULL for an unknown kind. */
MOX_API const char *mox_defect_name(int32_t kind);

/* 1 when memory ran out during the walk: it ended early.  Sticky until
 * mox_walk_restart. */
MOX_API int mox_walk_failed(const mox_walk *walk);

/* ------------------------------------------------------------------------ */
/* Message records                                                          */
/* ------------------------------------------------------------------------ */

/* A message as one JSON object shaped after the JMAP Email object (RFC 8621
 * section 4.1): identifiers, addresses, subject and date decoded, the body
 * structure with decoded sizes, the text, HTML and attachment parts, a
 * preview, and where the message came from. */

#define MOX_RECORD_HEADERS 1 /* "headers": every header field, raw */
#define MOX_RECORD_BODIES 2  /* "bodyValues": the text and HTML bodies decoded */
#define MOX_RECORD_GROUPS 4  /* address groups kept instead of flattened */
/* "attachmentCount" of each attached message (a message/rfc822 or
 * message/global part that is not transfer-encoded, one leaf as JMAP has
 * it): the attachments the message inside lists.  It reads each attached
 * message a second time, for its part tree. */
#define MOX_RECORD_ATTACHED 8

typedef struct mox_record_options {
    int32_t flags;     /* MOX_RECORD_... */
    uint64_t max_body; /* with MOX_RECORD_BODIES: bytes of a body value at
                        * most (0: no limit) */
    const char *file;  /* "source" file name, or NULL */
    int64_t offset;    /* "source" offset, or -1 for none */
    /* The message's size in bytes, asked once its walk is over.  NULL: for
     * a parser over memory the length of its block; over a descriptor the
     * bytes the walk read, line breaks included (those of header lines
     * counted as LF), up to the line that closes the outermost multipart. */
    uint64_t (*size)(void *context);
    void *size_context;
    /* The message's mbox envelope line without its line end
     * (mox_mbox_envelope), or NULL.  "receivedAt" is its date (UTC when it
     * names no zone, as RFC 4155 says); without one, the date after the
     * last ";" of the newest Received: field (the first: RFC 5321 section
     * 4.4 has each server insert its own at the top); else null.  "sentAt"
     * is the Date field as mox_date_read reads it. */
    const char *envelope;
    uint64_t envelope_length;
} mox_record_options;

/* Walks the message of a parser that has not been read from yet to its
 * end and appends its record (one JSON object, no line break) to out.
 * Header fields count by their last instance, unfolded as RFC 5322 section
 * 2.2.3 says; the part tree is the walk's (a message/rfc822 part is a leaf,
 * sized as the bytes of its body); sizes are decoded sizes; textBody,
 * htmlBody and attachments are chosen as RFC 8621 section 4.1.4 does.
 * Memory stays constant whatever the size of a part, except for the text
 * kept with MOX_RECORD_BODIES (max_body bytes a part at most when set).
 * 1 on success; 0 when memory ran out (out then holds what it held
 * before). */
MOX_API int mox_record_write(mox_parser *parser, const mox_record_options *options,
                             mox_buffer *out);

/* A record writer kept from one message to the next: mox_record_write's
 * records, written with the memory and converters of the messages before
 * (an archive's records then allocate next to nothing).  NULL when memory
 * is exhausted. */
typedef struct mox_record_writer mox_record_writer;
MOX_API mox_record_writer *mox_record_writer_new(void);

/* As mox_record_write, through the writer. */
MOX_API int mox_record_writer_write(mox_record_writer *writer, mox_parser *parser,
                                    const mox_record_options *options, mox_buffer *out);

/* NULL is ignored. */
MOX_API void mox_record_writer_free(mox_record_writer *writer);

/* Appends an error record for a message that could not be read:
 * {"error": message, "source": ...}.  1, or 0 when memory ran out. */
MOX_API int mox_record_write_error(const char *message, const mox_record_options *options,
                                   mox_buffer *out);

/* ------------------------------------------------------------------------ */
/* Streaming encoders (RFC 2045 sections 6.7 and 6.8)                       */
/* ------------------------------------------------------------------------ */

/* How an encoder's output lines end; ORed with MOX_ENCODE_TEXT. */
#define MOX_ENCODE_LF 0
#define MOX_ENCODE_CRLF 1
/* Quoted-printable only: the input is text, whose line breaks (LF or CR
 * LF) become hard line breaks; without it every CR and LF is encoded
 * ("=0D", "=0A") and the bytes come back exactly. */
#define MOX_ENCODE_TEXT 2

typedef struct mox_encoder mox_encoder;

/* An encoder for MOX_ENC_BASE64 or MOX_ENC_QP writing to write(context,
 * ...), or NULL when memory is exhausted, write is NULL or the encoding is
 * another.  Output lines hold at most 76 characters (RFC 2045).  base64:
 * RFC 4648 alphabet with "=" padding, every line but the last 76
 * characters, the last ended by a line break too.  quoted-printable: "=XX"
 * in capitals for "=", bytes outside printable ASCII, white space before a
 * line break, and a "." alone or the "F" of "From " at the start of a
 * line; soft line
 * breaks ("=" at the end) keep lines to 76 characters and never split an
 * escape.  One allocation of constant size; release with
 * mox_encoder_free. */
MOX_API mox_encoder *mox_encoder_new(int32_t encoding, int flags, mox_write_fn write,
                                     void *context);

/* Encodes n bytes, cut anywhere: the output is the same however the input
 * is cut.  1, or 0 once the callback has stopped the encoder.  data may be
 * NULL when n is 0. */
MOX_API int mox_encoder_feed(mox_encoder *encoder, const void *data, size_t n);

/* Ends the input: writes what was held back (the last group, the last
 * line and its break; nothing for an empty input) and makes the encoder
 * ready for a new one.  1, or 0 once stopped. */
MOX_API int mox_encoder_finish(mox_encoder *encoder);

/* NULL is ignored. */
MOX_API void mox_encoder_free(mox_encoder *encoder);

/* ------------------------------------------------------------------------ */
/* Message writer                                                           */
/* ------------------------------------------------------------------------ */

/* Writes a message from the top down: the fields of a header, then its
 * body (a leaf's content, the parts of a multipart, or an attached
 * message), in constant memory whatever the size of a body.  Nothing the
 * caller gives can break the message's form:
 *  - a field name is printable ASCII without ":" or it is refused;
 *  - a CR, LF or NUL in a value given to a field or parameter is refused
 *    (MOX_WRITER_BAD_VALUE) by every call: it is never written, let alone
 *    as a line break;
 *  - every field is folded at white space to 78 characters where it can
 *    be, and no line of the output, header or body, ever passes 998
 *    characters (a raw value that cannot be folded so is refused with
 *    MOX_WRITER_TOO_LONG);
 *  - boundaries are random and never occur in a part.
 * Every call returns 1, or 0 and sets the writer's error
 * (mox_writer_error).  A refused value (BAD_NAME, BAD_VALUE, TOO_LONG,
 * BAD_ORDER) writes nothing and the writer goes on; a sink that failed
 * (MOX_WRITER_IO) or memory that ran out (MOX_WRITER_NO_MEMORY) ends it:
 * every later call returns 0. */
typedef struct mox_writer mox_writer;

/* Codes of mox_writer_error. */
#define MOX_WRITER_OK 0
/* A field or parameter name outside printable ASCII, with ":" (fields) or
 * empty. */
#define MOX_WRITER_BAD_NAME 1
/* CR, LF or NUL in a value, text that is not UTF-8, an address list or
 * message id that does not parse, a content type that is not
 * "type/subtype". */
#define MOX_WRITER_BAD_VALUE 2
/* A raw value with a word too long for a 998-character line. */
#define MOX_WRITER_TOO_LONG 3
/* A call where it does not fit: a field after the header ended, a part
 * outside a multipart, ... */
#define MOX_WRITER_BAD_ORDER 4
/* A body forced to 7bit, 8bit or binary holds a boundary line of a
 * multipart around it. */
#define MOX_WRITER_COLLISION 5
/* The sink failed. */
#define MOX_WRITER_IO 6
#define MOX_WRITER_NO_MEMORY 7

/* Options of mox_writer_new... (ORed together). */
#define MOX_WRITER_CRLF 1 /* lines end in CR LF (the wire form); LF otherwise */

/* A writer whose output goes to write(context, ...), to a descriptor
 * (written whole, retrying EINTR; never closed) or appended to a
 * mox_buffer.  NULL when memory is exhausted or write is NULL. */
MOX_API mox_writer *mox_writer_new(mox_write_fn write, void *context, int options);
MOX_API mox_writer *mox_writer_new_fd(int fd, int options);
MOX_API mox_writer *mox_writer_new_buffer(mox_buffer *buffer, int options);

/* Fills n bytes with random bits, 1 on success.  The writer's default
 * reads the system's random source (getrandom). */
typedef int (*mox_random_fn)(void *context, unsigned char *bytes, size_t n);

/* Replaces the source of the boundaries' and Message-ID's random part
 * (tests make output reproducible with it). */
MOX_API void mox_writer_set_random(mox_writer *writer, mox_random_fn random, void *context);

/* MOX_WRITER_... of the last call that failed (MOX_WRITER_OK when none). */
MOX_API int mox_writer_error(const mox_writer *writer);

/* ---- Header fields of the entity being written (the message, a part or an
 * attached message), written at once in the order given ---- */

/* Unstructured text (Subject, Comments, X-...: RFC 5322 section 3.2.5),
 * UTF-8: words with bytes outside printable ASCII (or that would be read as
 * encoded words) go out as RFC 2047 encoded words in UTF-8, B or Q
 * whichever is shorter, each at most 75 characters, never splitting a
 * character; the rest as it stands.  Text that is not UTF-8 is refused. */
MOX_API int mox_writer_text(mox_writer *writer, const char *name, const char *value);

/* A field given raw: value is written as it stands (folded at its white
 * space where over 78 characters). */
MOX_API int mox_writer_raw(mox_writer *writer, const char *name, const char *value);

/* An address field (From, To, Cc, Reply-To ...) from a list in RFC 5322
 * form whose display names may be UTF-8 ("Jörg Müller <j@example.org>,
 * Team: a@example.org, b@example.org;"): each mailbox and group is written
 * again, names quoted where RFC 5322 needs it and encoded as RFC 2047 words
 * where they are not ASCII.  A list with an item that is not an address is
 * refused. */
MOX_API int mox_writer_addresses(mox_writer *writer, const char *name, const char *list);

/* A mailbox given in pieces, for names from untrusted sources: display
 * (UTF-8, any characters but CR, LF and NUL; NULL or "" for none) is
 * quoted or encoded as needed; address is "local@domain". */
MOX_API int mox_writer_mailbox(mox_writer *writer, const char *name, const char *display,
                               const char *address);

/* Message identifiers (Message-ID, In-Reply-To, References): one or more
 * "<left@right>" separated by white space, each without white space,
 * "<", ">" or controls inside. */
MOX_API int mox_writer_message_ids(mox_writer *writer, const char *name, const char *ids);

/* A date (RFC 5322 section 3.3: "Mon, 14 Dec 2026 04:05:06 +0100") of the
 * time `seconds` since the epoch in the zone `zone_minutes` east of UTC;
 * MOX_WRITER_NOW for the time now, MOX_WRITER_LOCAL_ZONE for the
 * system's zone at that time.  A zone beyond +-99:59 is refused. */
#define MOX_WRITER_NOW INT64_MIN
#define MOX_WRITER_LOCAL_ZONE INT32_MIN
MOX_API int mox_writer_date(mox_writer *writer, const char *name, int64_t seconds,
                            int32_t zone_minutes);

/* The entity's content type ("text/plain", "application/pdf"; default
 * text/plain, or message/rfc822 and multipart/... as the body calls say),
 * and its parameters: each call adds one ("charset", "utf-8").  A value
 * that is ASCII and fits a line is written name=value (quoted where RFC
 * 2045 needs it); any other as RFC 2231 continuations in UTF-8
 * (name*0*=utf-8''...;) together with a name="..." form that older
 * readers take (RFC 2047 words for a value that is not ASCII). */
MOX_API int mox_writer_content_type(mox_writer *writer, const char *type);
MOX_API int mox_writer_type_param(mox_writer *writer, const char *name, const char *value);

/* Content-Disposition: "inline" or "attachment" and, unless NULL, a file
 * name (UTF-8), written as the filename parameter and as the name
 * parameter of the content type, each in the two forms above. */
MOX_API int mox_writer_disposition(mox_writer *writer, const char *disposition,
                                   const char *filename);

/* ---- Bodies ---- The first body call ends the header: the content fields
 * are written, and for the message itself (and an attached one)
 * MIME-Version, Date (now, in the system's zone) and Message-ID (a random
 * part "@" the host name) where the caller gave none. */

/* Transfer encoding given to the body calls: MOX_ENC_7BIT, MOX_ENC_8BIT,
 * MOX_ENC_BINARY, MOX_ENC_QP, MOX_ENC_BASE64, or MOX_ENC_UNSET to choose
 * one.  A text body (content type text/... without a file name) is text:
 * its line breaks (LF or CR LF) become the writer's.  Every other body is
 * kept byte for byte: 7bit or quoted-printable only when its line breaks
 * are already the writer's, base64 otherwise.  The choice: 7bit for
 * printable ASCII in lines of at most 76 characters, quoted-printable for
 * text that is mostly ASCII (where it is shorter than base64), base64 for
 * the rest; a body streamed in pieces (mox_writer_body_begin) is
 * quoted-printable for text, base64 for the rest. */

/* A whole body from memory. */
MOX_API int mox_writer_body(mox_writer *writer, const void *bytes, size_t n, int32_t encoding);

/* A body read from a descriptor to its end (not closed).  A regular file is
 * read twice, first to choose the encoding; anything else once, chosen as
 * for a body streamed in pieces. */
MOX_API int mox_writer_body_fd(mox_writer *writer, int fd, int32_t encoding);

/* A body pushed by the caller in pieces, cut anywhere. */
MOX_API int mox_writer_body_begin(mox_writer *writer, int32_t encoding);
MOX_API int mox_writer_body_write(mox_writer *writer, const void *bytes, size_t n);
MOX_API int mox_writer_body_end(mox_writer *writer);

/* A multipart body ("mixed", "alternative", "related", or any other
 * subtype): a random boundary is chosen and written in the content type.
 * Each part begins with mox_writer_part_begin, then has its header fields
 * and a body of its own; mox_writer_multipart_end closes the last. */
MOX_API int mox_writer_multipart_begin(mox_writer *writer, const char *subtype);
MOX_API int mox_writer_part_begin(mox_writer *writer);
MOX_API int mox_writer_multipart_end(mox_writer *writer);

/* An attached message (message/rfc822), written by the caller: its header
 * fields and body follow, up to mox_writer_message_end. */
MOX_API int mox_writer_message_begin(mox_writer *writer);
MOX_API int mox_writer_message_end(mox_writer *writer);

/* An attached message given whole, from memory or from a descriptor (a
 * message being read, a file): its bytes are written as they stand, line
 * breaks made the writer's, as 7bit, 8bit or binary (RFC 2046 section
 * 5.2.1 allows no other); refused (MOX_WRITER_BAD_VALUE) with a line over
 * 998 bytes. */
MOX_API int mox_writer_message_bytes(mox_writer *writer, const void *bytes, size_t n);
MOX_API int mox_writer_message_fd(mox_writer *writer, int fd);

/* Ends every body, multipart and attached message still open, and the
 * message.  1, or 0 with the error. */
MOX_API int mox_writer_finish(mox_writer *writer);

/* NULL is ignored.  A writer freed before mox_writer_finish leaves its
 * output unfinished. */
MOX_API void mox_writer_free(mox_writer *writer);

#ifdef __cplusplus
}
#endif

#endif /* MOX_H */
