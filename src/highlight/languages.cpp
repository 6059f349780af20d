// The language table and the choice of a language by file name.
#include <array>
#include <string>

#include "highlight/highlight.h"
#include "util/path.h"

namespace kiv::highlight {
namespace {

using SV = std::string_view;

// Keywords of the C family row, which covers C, C++, Objective-C, CUDA, shader and proto files.
// The "#" directives and "@" words can match as whole words because is_word_start accepts '#' and
// '@'.
constexpr SV k_c_list[] = {"auto",      "break",      "case",
                           "char",      "const",      "continue",
                           "default",   "do",         "double",
                           "else",      "enum",       "extern",
                           "float",     "for",        "goto",
                           "if",        "inline",     "int",
                           "long",      "register",   "return",
                           "short",     "signed",     "sizeof",
                           "static",    "struct",     "switch",
                           "typedef",   "union",      "unsigned",
                           "void",      "volatile",   "while",
                           "bool",      "true",       "false",
                           "NULL",      "nullptr",    "class",
                           "namespace", "template",   "typename",
                           "public",    "private",    "protected",
                           "virtual",   "override",   "new",
                           "delete",    "this",       "using",
                           "try",       "catch",      "throw",
                           "constexpr", "noexcept",   "operator",
                           "#include",  "#define",    "#if",
                           "#ifdef",    "#ifndef",    "#endif",
                           "#else",     "#elif",      "#pragma",
                           "#import",   "@interface", "@implementation",
                           "@end",      "@property",  "self",
                           "nil",       "YES",        "NO"};
// Go row keywords. Predeclared types and built-in functions are listed too, so "len(" and
// "append(" show as keywords: keyword lookup runs before the call rule.
constexpr SV k_go_list[] = {
    "break",       "case",    "chan",   "const",  "continue", "default", "defer",  "else",
    "fallthrough", "for",     "func",   "go",     "goto",     "if",      "import", "interface",
    "map",         "package", "range",  "return", "select",   "struct",  "switch", "type",
    "var",         "nil",     "true",   "false",  "iota",     "string",  "int",    "int64",
    "int32",       "uint",    "uint64", "uint32", "byte",     "rune",    "bool",   "error",
    "float64",     "any",     "make",   "new",    "len",      "cap",     "append", "panic"};
// JavaScript row keywords, shared by every JavaScript and TypeScript extension; TypeScript type
// words such as "keyof" and "never" are included.
constexpr SV k_js_list[] = {
    "async",     "await",     "break",      "case",    "catch",      "class",    "const",
    "continue",  "debugger",  "default",    "delete",  "do",         "else",     "export",
    "extends",   "false",     "finally",    "for",     "from",       "function", "if",
    "import",    "in",        "instanceof", "let",     "new",        "null",     "of",
    "return",    "static",    "super",      "switch",  "this",       "throw",    "true",
    "try",       "typeof",    "undefined",  "var",     "void",       "while",    "with",
    "yield",     "interface", "type",       "enum",    "implements", "private",  "public",
    "protected", "readonly",  "as",         "declare", "namespace",  "abstract", "keyof",
    "number",    "string",    "boolean",    "any",     "unknown",    "never"};
// Shared by the JVM family row and the Swift row, so it mixes words from Java, Kotlin, C#, Dart,
// Scala and Swift. A few words appear twice; lookup stops at the first match, so repeats change
// nothing except the count checked below.
constexpr SV k_jvm_list[] = {
    "abstract",   "boolean",   "break",      "byte",    "case",      "catch",  "char",
    "class",      "const",     "continue",   "default", "do",        "double", "else",
    "enum",       "extends",   "final",      "finally", "float",     "for",    "if",
    "implements", "import",    "instanceof", "int",     "interface", "long",   "new",
    "package",    "private",   "protected",  "public",  "return",    "short",  "static",
    "super",      "switch",    "this",       "throw",   "throws",    "try",    "void",
    "while",      "true",      "false",      "null",    "var",       "val",    "fun",
    "object",     "when",      "is",         "in",      "let",       "func",   "guard",
    "struct",     "protocol",  "extension",  "import",  "self",      "Self",   "nil",
    "override",   "init",      "deinit",     "where",   "async",     "await",  "using",
    "namespace",  "string",    "bool",       "def",     "trait",     "match",  "case",
    "lazy",       "sealed",    "data",       "suspend", "internal",  "open",   "inout",
    "some",       "typealias", "throws",     "rethrows"};
// Rust row keywords. "Some", "None", "Ok" and "Err" are listed, so "Some(x)" shows as a keyword
// rather than as a call or a capitalised type name.
constexpr SV k_rust_list[] = {
    "as",    "async",  "await",  "break",       "const", "continue", "crate", "dyn",    "else",
    "enum",  "extern", "false",  "fn",          "for",   "if",       "impl",  "in",     "let",
    "loop",  "match",  "mod",    "move",        "mut",   "pub",      "ref",   "return", "self",
    "Self",  "static", "struct", "super",       "trait", "true",     "type",  "unsafe", "use",
    "where", "while",  "union",  "macro_rules", "Some",  "None",     "Ok",    "Err",    "bool",
    "char",  "str",    "u8",     "u16",         "u32",   "u64",      "u128",  "usize",  "i8",
    "i16",   "i32",    "i64",    "i128",        "isize", "f32",      "f64"};
// Zig row keywords. Zig has no block comments, so these and "//" comments are its only classes
// beyond strings, numbers, calls and capitalised names.
constexpr SV k_zig_list[] = {
    "const",  "var",   "fn",       "pub",    "return",   "if",      "else",  "while",  "for",
    "switch", "break", "continue", "defer",  "errdefer", "try",     "catch", "struct", "enum",
    "union",  "error", "comptime", "inline", "extern",   "export",  "test",  "null",   "undefined",
    "true",   "false", "orelse",   "and",    "or",       "usize",   "u8",    "u32",    "u64",
    "i32",    "i64",   "f64",      "bool",   "void",     "anytype", "type"};
// Python row keywords. "self" and "print" are listed, so "print(" is a keyword, not a call.
constexpr SV k_python_list[] = {
    "False",   "None",     "True",     "and",    "as",   "assert", "async",  "await",
    "break",   "class",    "continue", "def",    "del",  "elif",   "else",   "except",
    "finally", "for",      "from",     "global", "if",   "import", "in",     "is",
    "lambda",  "nonlocal", "not",      "or",     "pass", "raise",  "return", "try",
    "while",   "with",     "yield",    "match",  "case", "self",   "print"};
// Shared by the Shell row, which serves shell scripts and also Ruby, Perl, R, Julia, Elixir, Nix,
// Terraform, PowerShell, CMake, Makefiles and Dockerfiles. Dockerfile instructions are upper case
// here; because keywords win, "FROM" is 'k' rather than a capitalised-type 't'.
constexpr SV k_shell_list[] = {
    "if",          "then",          "else",    "elif",     "fi",         "case",  "esac",
    "for",         "while",         "until",   "do",       "done",       "in",    "function",
    "return",      "local",         "export",  "readonly", "declare",    "set",   "unset",
    "echo",        "exit",          "source",  "alias",    "true",       "false", "def",
    "end",         "class",         "module",  "require",  "unless",     "begin", "rescue",
    "ensure",      "yield",         "nil",     "self",     "elsif",      "when",  "puts",
    "attr_reader", "attr_accessor", "FROM",    "RUN",      "CMD",        "COPY",  "ADD",
    "ENV",         "ARG",           "WORKDIR", "EXPOSE",   "ENTRYPOINT", "USER",  "VOLUME",
    "LABEL",       "let",           "inherit", "with",     "rec",        "or",    "and",
    "not"};
// Shared by the SQL, Lua and Haskell rows. SQL words appear in both cases because lookup compares
// bytes exactly, and some lower-case words appear more than once.
constexpr SV k_query_list[] = {
    "SELECT",  "FROM",   "WHERE",  "INSERT",  "INTO",    "VALUES",   "UPDATE",   "SET",
    "DELETE",  "JOIN",   "LEFT",   "RIGHT",   "INNER",   "OUTER",    "ON",       "GROUP",
    "BY",      "ORDER",  "HAVING", "LIMIT",   "OFFSET",  "CREATE",   "TABLE",    "INDEX",
    "VIEW",    "DROP",   "ALTER",  "ADD",     "PRIMARY", "KEY",      "FOREIGN",  "REFERENCES",
    "NOT",     "NULL",   "AND",    "OR",      "AS",      "DISTINCT", "UNION",    "ALL",
    "CASE",    "WHEN",   "THEN",   "ELSE",    "END",     "IN",       "IS",       "LIKE",
    "BETWEEN", "EXISTS", "WITH",   "DEFAULT", "UNIQUE",  "select",   "from",     "where",
    "insert",  "into",   "values", "update",  "set",     "delete",   "join",     "left",
    "inner",   "on",     "group",  "by",      "order",   "limit",    "create",   "table",
    "and",     "or",     "as",     "not",     "null",    "local",    "function", "end",
    "then",    "if",     "else",   "elseif",  "return",  "for",      "while",    "do",
    "repeat",  "until",  "nil",    "true",    "false",   "module",   "where",    "import",
    "data",    "let",    "in",     "case",    "of",      "type"};
// Literal values for the JSON, YAML and INI rows, so "true", "yes" or "on" show as keywords in
// configuration files.
constexpr SV k_value_list[] = {"true", "false", "null", "yes", "no", "on", "off", "True", "False"};

// Each list's length is pinned here, repeats included, so adding or dropping a word without
// updating its count fails the build.
static_assert(std::size(k_c_list) == 75 && std::size(k_go_list) == 48 &&
              std::size(k_js_list) == 62 && std::size(k_jvm_list) == 88 &&
              std::size(k_rust_list) == 61 && std::size(k_zig_list) == 43 &&
              std::size(k_python_list) == 39 && std::size(k_shell_list) == 64 &&
              std::size(k_query_list) == 102 && std::size(k_value_list) == 9);

// Comment prefix tables are static arrays because the language rows hold only spans over them.
constexpr SV k_slashes[] = {"//"};
constexpr SV k_hash[] = {"#"};
// Both "#" and ";" start comments in INI files.
constexpr SV k_hash_semi[] = {"#", ";"};
constexpr SV k_dashes[] = {"--"};
constexpr BlockComment k_c_block[] = {{"/*", "*/"}};
// Lua's block opener starts with its line comment prefix "--"; highlight_line tries block openers
// first, so "--[[" opens a block comment.
constexpr BlockComment k_lua_block[] = {{"--[[", "]]"}};
constexpr BlockComment k_hs_block[] = {{"{-", "-}"}};
constexpr BlockComment k_markup_block[] = {{"<!--", "-->"}};

// Rows are positional in field order: name, line comments, block comments, quotes that end with
// the line, quotes that span lines, keywords, then nested comments, triple quotes, lifetime rules
// and markup. Rust, for example, has "'" as a line-ending quote and "\"" as a multi-line quote, so
// double-quoted strings carry across lines while a single quote is either a character literal or a
// lifetime. A row's index is the number stored in both name tables below, so reordering rows
// changes which language every mapped name gets.
constexpr HighlightLanguage k_languages[] = {
    {"C family", k_slashes, k_c_block, "\"'", "", k_c_list},
    {"Go", k_slashes, k_c_block, "\"'", "`", k_go_list},
    {"JavaScript", k_slashes, k_c_block, "\"'", "`", k_js_list},
    {"JVM family", k_slashes, k_c_block, "\"'", "", k_jvm_list},
    {"Swift", k_slashes, k_c_block, "\"", "", k_jvm_list, true, true},
    {"Rust", k_slashes, k_c_block, "'", "\"", k_rust_list, true, false, true},
    {"Zig", k_slashes, {}, "\"'", "", k_zig_list},
    {"CSS", k_slashes, k_c_block, "\"'", "", {}},
    {"JSON", k_slashes, k_c_block, "\"", "", k_value_list},
    {"Python", k_hash, {}, "\"'", "", k_python_list, false, true},
    {"Shell", k_hash, {}, "\"'`", "", k_shell_list},
    {"YAML", k_hash, {}, "\"'", "", k_value_list},
    {"INI", k_hash_semi, {}, "\"'", "", k_value_list},
    {"SQL", k_dashes, k_c_block, "\"'", "", k_query_list},
    {"Lua", k_dashes, k_lua_block, "\"'", "", k_query_list},
    {"Haskell", k_dashes, k_hs_block, "\"", "", k_query_list, true},
    {"Markup", {}, k_markup_block, "\"'", "", {}, false, false, false, true},
};
// The header promises 17 languages and the tests walk and count them.
static_assert(std::size(k_languages) == 17);

struct NameRow {
    // Lower case, because both lookups compare lower-cased text byte for byte.
    SV name;
    // Index into k_languages.
    int language;
};

// Extensions (lower case) and file names (ASCII lower case) to rows of k_languages.
constexpr NameRow k_extensions[] = {
    {"c", 0},           {"h", 0},           {"m", 0},      {"cc", 0},      {"hh", 0},
    {"mm", 0},          {"cu", 0},          {"cpp", 0},    {"cxx", 0},     {"hpp", 0},
    {"ino", 0},         {"glsl", 0},        {"hlsl", 0},   {"metal", 0},   {"proto", 0},
    {"go", 1},          {"js", 2},          {"ts", 2},     {"mjs", 2},     {"cjs", 2},
    {"jsx", 2},         {"tsx", 2},         {"mts", 2},    {"cts", 2},     {"kt", 3},
    {"cs", 3},          {"kts", 3},         {"java", 3},   {"dart", 3},    {"scala", 3},
    {"groovy", 3},      {"gradle", 3},      {"swift", 4},  {"rs", 5},      {"zig", 6},
    {"css", 7},         {"scss", 7},        {"less", 7},   {"json", 8},    {"jsonc", 8},
    {"json5", 8},       {"jsonl", 8},       {"ndjson", 8}, {"geojson", 8}, {"py", 9},
    {"pyi", 9},         {"pyw", 9},         {"r", 10},     {"sh", 10},     {"rb", 10},
    {"pl", 10},         {"pm", 10},         {"jl", 10},    {"ex", 10},     {"mk", 10},
    {"tf", 10},         {"zsh", 10},        {"ksh", 10},   {"exs", 10},    {"nix", 10},
    {"hcl", 10},        {"ps1", 10},        {"bash", 10},  {"fish", 10},   {"cmake", 10},
    {"dockerfile", 10}, {"yml", 11},        {"env", 11},   {"yaml", 11},   {"toml", 11},
    {"conf", 11},       {"properties", 11}, {"ini", 12},   {"cfg", 12},    {"gitconfig", 12},
    {"sql", 13},        {"lua", 14},        {"hs", 15},    {"elm", 15},    {"htm", 16},
    {"xml", 16},        {"svg", 16},        {"vue", 16},   {"xsd", 16},    {"xsl", 16},
    {"html", 16},       {"rels", 16},       {"plist", 16}, {"svelte", 16},
};
// Consulted only when the extension finds no row, and matched exactly after ASCII lower-casing, so
// "Makefile" and "GNUmakefile" both map to the Shell row.
constexpr NameRow k_file_names[] = {
    {".zshrc", 10},        {"gemfile", 10},       {".bashrc", 10},       {"makefile", 10},
    {"justfile", 10},      {"rakefile", 10},      {"brewfile", 10},      {"procfile", 10},
    {".profile", 10},      {".zprofile", 10},     {"dockerfile", 10},    {"gnumakefile", 10},
    {"vagrantfile", 10},   {"containerfile", 10}, {".bash_profile", 10}, {".gitconfig", 12},
    {".editorconfig", 12},
};

// The last component of a path ("" for the root; a trailing "/" is ignored).
SV last_component(SV path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // The loop keeps a lone "/", so "///" and "/" both reach here and give an empty name; "dir/"
    // gives "dir".
    if (path == "/") return {};
    auto slash = path.rfind('/');
    // With no slash the whole path is the name, e.g. "Dockerfile"; "/x/Makefile" gives "Makefile".
    return slash == SV::npos ? path : path.substr(slash + 1);
}

}  // namespace

// A span over the static table; the pointers that language_for_path returns point into it and stay
// valid for the whole program.
std::span<const HighlightLanguage> all_languages() {
    return k_languages;
}

// Extension first, so "app.dockerfile" is found through its extension and a file-name row is used
// only when the extension has no row.
const HighlightLanguage* language_for_path(SV path) {
    std::string ext = util::lower_extension(path);
    if (!ext.empty())
        for (const auto& row : k_extensions)
            if (row.name == ext) return &k_languages[row.language];
    SV name = last_component(path);
    // Empty names and the "." and ".." entries never name a language.
    if (name.empty() || name == "." || name == "..") return nullptr;
    // Only ASCII names are in the table, and lossy decoding never turns other bytes into ASCII,
    // so lower-casing the raw bytes gives the same answer as decoding first.
    std::string lower(name);
    // Only ASCII letters change; other bytes stay as they are and can never equal a table name.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    for (const auto& row : k_file_names)
        if (row.name == lower) return &k_languages[row.language];
    // Neither table knows the name, e.g. "README" or "a.txt".
    return nullptr;
}

}  // namespace kiv::highlight
