/* Service table between the host (zhost) and a procedure module.
 *
 * A module exports one symbol, `mcn_main`. The host loads the module, calls `mcn_main` once with
 * its service table and receives the module's image-information record; for every submitted step
 * of the procedure it then calls the record's main routine, which must end the step through
 * `host_exit`.
 *
 * `host_exit` (and `host_allocate` when memory runs out) does not return: the host unwinds the
 * module's frames with a C++ exception that it catches around the main routine. Module code must
 * therefore be C++ (or C built with -fexceptions) and must never swallow exceptions that it did
 * not throw itself (no `catch (...)` without rethrow around host calls).
 *
 * Every operation runs on the host's thread. Texts crossing the table are fixed-length fields with
 * an explicit length unless stated otherwise; none needs a terminating NUL.
 *
 * The table only grows: a service added later goes at its end, the earlier ones and
 * HOST_API_VERSION stay as they were, and `size` tells a module whether its host has the service
 * (HOST_OFFERS).
 */
#ifndef ZOQ_PROCEDURES_COMMON_HOST_API_H
#define ZOQ_PROCEDURES_COMMON_HOST_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOST_API_VERSION 1

/* ---- Typed values for formatting -------------------------------------------------------------
 * Formats follow printf conversions (%d %i %u %x %f %e %g %s %c %%, with flags, width, precision
 * and the length modifiers h, l, ll, which are accepted and ignored because every value carries
 * its own type), plus the host's directives:
 *   %1z %2z %3z  class prefix "ERROR: ", "WARNING: ", "NOTE: "
 *   %Nh          nothing (opens a line without a class; adds no characters)
 *   %Nt          pads with blanks up to column N (1-based) of the line
 * A missing value (NaN) given to a floating conversion prints as "." in the field's width.
 * A format asking for more values than given, or for a kind it cannot show, prints "?". */
enum host_value_kind {
  HOST_VALUE_INT = 1,   /* int64_t in .i */
  HOST_VALUE_DOUBLE = 2, /* double in .d */
  HOST_VALUE_TEXT = 3,  /* .text.ptr with .text.length bytes; length < 0: NUL-terminated */
  HOST_VALUE_CHAR = 4   /* character code in .i (for %c) */
};

typedef struct host_value {
  int32_t kind;
  union {
    int64_t i;
    double d;
    struct {
      const char* ptr;
      int64_t length;
    } text;
  } u;
} host_value;

/* ---- Grammar handed to host_parse_statements ------------------------------------------------ */

/* What a PROC option is. */
enum host_proc_option_kind {
  HOST_PROC_FLAG = 1,          /* keyword alone; sets flag bit `number` */
  HOST_PROC_INPUT = 2,         /* KEYWORD = data set; read, no default */
  HOST_PROC_INPUT_DEFAULT = 3, /* KEYWORD = data set; read; when absent the host supplies the last
                                  data set created in this run. Variable lists of the statements
                                  are expanded against this data set. At most one per grammar. */
  HOST_PROC_OUTPUT = 4         /* KEYWORD = data set; written */
};

typedef struct host_proc_option {
  const char* keyword; /* upper case, NUL-terminated */
  int32_t kind;        /* host_proc_option_kind */
  int32_t number;      /* option number, or flag bit (1..63) for HOST_PROC_FLAG */
} host_proc_option;

/* What follows a statement's keywords. */
enum host_statement_form {
  HOST_FORM_FLAG = 1,          /* nothing; sets flag bit `number` */
  HOST_FORM_INTEGER = 2,       /* one integer (value kind 1) */
  HOST_FORM_NUMBER = 3,        /* one number (value kind 1) */
  HOST_FORM_NAME = 4,          /* one name (value kind 2) */
  HOST_FORM_VARIABLE = 5,      /* one variable of the input data set (stored as a list of one) */
  HOST_FORM_VARIABLE_LIST = 6, /* variable list; names, a-b, a--b, a-NUMERIC-b, prefix:, _ALL_..;
                                  each variable at most once */
  HOST_FORM_NUMBER_LIST = 7,   /* numbers, with a TO b BY s, optionally in parentheses */
  HOST_FORM_NAME_LIST = 8,     /* names and name ranges, each stored as 8 blank-padded bytes */
  HOST_FORM_VARIABLE_SEQUENCE = 9 /* a variable list in which a variable may come again */
};

typedef struct host_statement_rule {
  const char* words;    /* keywords and punctuation separated by blanks, e.g. "BETA PRIOR =" */
  int32_t form;         /* host_statement_form */
  int32_t number;       /* option number, or flag bit for HOST_FORM_FLAG; aliases share it */
  int32_t numeric_only; /* variable forms: character variables are refused */
  int32_t has_range;    /* numeric forms: values outside [low, high] are refused */
  double low;
  double high;
} host_statement_rule;

typedef struct host_grammar {
  const char* procedure; /* upper case, e.g. "ZAB" */
  const char* const* keywords; /* every keyword the grammar uses, upper case */
  int32_t keyword_count;
  const host_proc_option* proc_options;
  int32_t proc_option_count;
  const host_statement_rule* statements;
  int32_t statement_count;
} host_grammar;

/* ---- Opaque host objects ---------------------------------------------------------------------- */
typedef struct host_options host_options;         /* option context of a step */
typedef struct host_data_set host_data_set;       /* data set descriptor */
typedef struct host_option_entry host_option_entry;
typedef struct host_read_record host_read_record;
typedef struct host_output host_output;           /* output data set handle; may be null */

typedef struct host_parse_result {
  host_options* options; /* valid for the step */
  uint16_t status;       /* 0 parsed; 999 and above: error already logged by the host */
} host_parse_result;

/* ---- Variable attributes ---------------------------------------------------------------------- */
#define HOST_NAME_CAPACITY 64
#define HOST_LABEL_CAPACITY 256

enum host_variable_type { HOST_NUMERIC = 1, HOST_CHARACTER = 2 };

typedef struct host_attribute_record {
  int32_t type;   /* host_variable_type */
  int32_t length; /* bytes: 8 for numeric variables */
  char name[HOST_NAME_CAPACITY];
  int32_t name_length;
  char label[HOST_LABEL_CAPACITY];
  int32_t label_length;
  char format[8]; /* format name, blank-padded; 8 blanks = plain w.d */
  int32_t format_width;
  int32_t format_decimals;
} host_attribute_record;

/* Data set attribute codes. */
#define HOST_ATTR_OBSERVATIONS 3
#define HOST_ATTR_VARIABLES 95

/* ---- Image-information record ----------------------------------------------------------------- */
typedef void (*host_main_routine)(void);

typedef struct host_image_info {
  char procedure[8]; /* lower case, blank-padded: "zab     " */
  host_main_routine main_routine;
  int32_t api_version; /* HOST_API_VERSION the module was built against */
} host_image_info;

/* ---- Service table ---------------------------------------------------------------------------- */
typedef struct host_services {
  int32_t api_version; /* HOST_API_VERSION */
  int32_t size;        /* sizeof(host_services) of the host */

  /* Step and options */
  int32_t (*host_parse_statements)(const host_grammar* grammar, int32_t reserved,
                                   host_parse_result* result);
  void (*host_exit)(int32_t return_code, int32_t reserved); /* never returns */
  int32_t (*option_flag)(const host_options* options, int32_t bit);
  int32_t (*option_given)(const host_options* options, int32_t option);
  double (*option_number)(const host_options* options, int32_t option);
  double (*option_number_or_default)(const host_options* options, int32_t option, double value);
  int32_t (*option_count)(const host_options* options, int32_t option);
  /* Variable lists: int32_t variable numbers (1-based); number lists: doubles; name lists:
     consecutive 8-byte blank-padded names. Null when the option holds no list. */
  const void* (*option_list)(const host_options* options, int32_t option);
  host_data_set* (*option_pointer)(const host_options* options, int32_t option);
  const host_option_entry* (*option_entry)(const host_options* options, int32_t option);
  /* Name values, blank-padded into buffer[0..length); return the name's own length (0: absent). */
  int32_t (*option_inline_text)(const host_options* options, int32_t option, char* buffer,
                                int32_t length);
  int32_t (*option_text_or_default)(const host_options* options, int32_t option,
                                    const char* default_text, int32_t default_length,
                                    char* buffer, int32_t length);

  /* Memory and values */
  void* (*host_allocate)(int64_t bytes); /* zero-filled, freed at step end; never null */
  void (*host_free)(void* block);
  void (*host_fill_bytes)(int32_t character, void* buffer, int64_t n);
  int32_t (*host_compare_text)(const char* a, const char* b, int64_t n); /* 0: equal, ignoring
                                                                            ASCII case */
  double (*host_missing_value)(int32_t character);
  int32_t (*host_is_missing)(double value);

  /* Log and listing */
  void (*host_log_message)(const char* format, const host_value* values, int32_t count);
  void (*host_print_text)(const char* format, const host_value* values, int32_t count);
  void (*host_end_line)(void);
  void (*host_new_page)(void);
  void (*host_set_title)(int32_t line, const char* text, int32_t length); /* line 0: clear all */
  int32_t (*host_format_text)(char* buffer, int32_t capacity, const char* format,
                              const host_value* values, int32_t count);

  /* Reading */
  int32_t (*host_data_set_attribute)(host_data_set* data, int32_t code, int64_t* result);
  int32_t (*host_open_option_data_set)(host_data_set* data, int32_t mode,
                                       const host_option_entry* entry, int32_t reserved);
  int32_t (*host_select_variables)(host_data_set* data, int32_t mode, const int32_t* numbers,
                                   int32_t count);
  int32_t (*host_create_read_record)(host_data_set* data, int32_t count,
                                     host_read_record** record);
  int32_t (*host_variable_attributes)(host_data_set* data, int32_t number,
                                      host_attribute_record* attributes);
  /* Nonzero when absent; the name is compared without regard to case or trailing blanks. */
  int32_t (*host_find_variable)(host_data_set* data, const char* name, int32_t length,
                                int32_t* position);
  int32_t (*host_bind_variable)(host_read_record* record, int32_t number, int32_t reserved,
                                void* buffer, int32_t length, int32_t mode);
  int32_t (*host_finish_binding)(host_read_record* record);
  int32_t (*host_read_next_observation)(host_data_set* data); /* 0 at the end */
  int32_t (*host_transfer_observation)(host_read_record* record, int32_t reserved);
  int32_t (*host_restart_reading)(host_data_set* data, int32_t mode);
  int32_t (*host_end_reading)(host_read_record* record);

  /* Writing; every operation on a null handle does nothing */
  int32_t (*host_open_output_data_set)(host_data_set* data, int32_t variable_count,
                                       host_output** handle);
  void (*host_init_variable_attributes)(host_attribute_record* attributes);
  /* Makes a generated name acceptable in place; returns its length. */
  int32_t (*host_prepare_name)(char* name, int32_t capacity);
  int32_t (*host_define_variable)(host_output* handle, const host_attribute_record* attributes,
                                  int32_t reserved, void* buffer, int32_t length);
  int32_t (*host_copy_id_variables)(host_output* handle, host_data_set* input,
                                    const int32_t* numbers, int32_t count);
  int32_t (*host_finish_definitions)(host_output* handle);
  int32_t (*host_write_row)(host_output* handle, int32_t reserved);
  int32_t (*host_commit_row)(host_data_set* data, int32_t reserved);
  int32_t (*host_close_output_data_set)(host_output* handle);

  /* Services added after the first table: a module calls one only when HOST_OFFERS says so. */

  /* Numeric variable `number` of an input data set as the host holds it, for reading in place:
     *count values of *width bytes each from *values, observation i (from 0) at
     *values + i * *width, unchanged and in place until the step ends. Width 1, 2 or 4: signed
     integers, the type's smallest value standing for the missing value; width 8: doubles, a
     missing value as whatever NaN the host holds. Either reads as the double that
     host_transfer_observation gives. Returns 0; nonzero, with *values null and *width and
     *count 0, for a character variable, which is read through a record. No data set, a variable
     number out of range or a null pointer to fill is misuse and ends the step. */
  int32_t (*host_numeric_column)(host_data_set* data, int32_t number, const void** values,
                                 int32_t* width, int64_t* count);

  /* Keeps the next `lines` lines of the listing, counting the one being assembled, on one page:
     when fewer are left on the current page, and it holds more than its titles, they start the
     next. Asked again before those lines are all ended, the block runs on to the farther end of
     the two. A block longer than a page starts a page of its own and runs on. */
  void (*host_keep_lines)(int32_t lines);

  /* Calls task(context, i) once for every i from 0 below `tasks`, side by side on at most
     `threads` threads, the caller's among them (the host takes no more than the CPUs the process
     may run on), in no set order, and returns when every call has returned. A task calls no
     service of this table and throws nothing. Fewer than one task does nothing; a thread count
     below 2 runs the calls in order on the caller's thread. */
  void (*host_run_tasks)(int32_t tasks, int32_t threads,
                         void (*task)(void* context, int32_t index), void* context);
} host_services;

/* Whether the table `services` has service `member`: its host's table reaches past it. */
#define HOST_OFFERS(services, member)                                                      \
  ((services)->size >= 0 &&                                                                \
   (size_t)(services)->size >= offsetof(host_services, member) + sizeof((services)->member))

/* The module's only export. */
typedef const host_image_info* (*host_module_entry)(const host_services* services);

#ifdef __cplusplus
}

#include <cstring>
#include <limits>

namespace zoq {

/* A numeric column as host_numeric_column gives it, read in place: the one reading of its
   layout, for the host's own columns and for a module's reads alike. */
struct column_values {
  const unsigned char* bytes = nullptr;
  int32_t width = 8;  // 1, 2 or 4: integers, the smallest the missing value; 8: doubles

  // Observation `row` (from 0) as the double that host_transfer_observation gives, bit for bit.
  double value(int64_t row) const {
    // One byte a value, the width of most columns of answers, is tried first.
    if (width == 1) return integer<int8_t>(bytes + row);
    const unsigned char* p = bytes + row * width;
    switch (width) {
      case 2: return integer<int16_t>(p);
      case 4: return integer<int32_t>(p);
      default: return stored<double>(p);
    }
  }

  // Observation `row` when it is a whole number from 1 to `high`, else 0: an answer in range,
  // told without making a double of an integer.
  int32_t answer(int64_t row, int32_t high) const {
    if (width == 1) {
      const int32_t v = static_cast<int8_t>(bytes[row]);
      return v >= 1 && v <= high ? v : 0;
    }
    const unsigned char* p = bytes + row * width;
    int32_t v;
    switch (width) {
      case 2: v = stored<int16_t>(p); break;
      case 4: v = stored<int32_t>(p); break;
      default: {
        const double x = stored<double>(p);
        return x >= 1 && x <= high && static_cast<double>(static_cast<int32_t>(x)) == x
                   ? static_cast<int32_t>(x)
                   : 0;
      }
    }
    return v >= 1 && v <= high ? v : 0;
  }

  template <class T>
  static T stored(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  template <class I>
  static double integer(const unsigned char* p) {
    const I v = stored<I>(p);
    return v == std::numeric_limits<I>::min() ? std::numeric_limits<double>::quiet_NaN()
                                               : static_cast<double>(v);
  }
};

}  // namespace zoq
#endif

#endif
