/*
 * Runs a program's command line through CLI11 and puts what goes wrong into one-line messages on
 * standard error. A parse that throws goes to parseErrorInWords, which looks for a repeated option
 * first, then for a mistyped one, and otherwise passes on CLI11's text. A parse that succeeds
 * still has to pass givenValuesHold, which reads the stored results and so must come after it. The
 * file name check stands apart from this path and needs no parser. No state is kept between calls:
 * the App and the arguments hold everything.
 */
#include "app/command_line.h"

#include "base/frame.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

static std::string givenTimes(const std::string& name, size_t times)
{
    return name + " is given " + std::to_string(times) + " times: give it once";
}

// Stops at the first fault, so one message is printed however many options are wrong.
int givenValuesHold(const CLI::App& app, const char* program)
{
    for (const CLI::Option* o : app.get_options()) {
        // Positional arguments are lists of names; only an empty one among them is refused.
        bool positional = o->get_lnames().empty() && o->get_snames().empty();
        if (!positional && o->count() > 1) {
            fprintf(stderr, "%s: %s\n", program, givenTimes(o->get_name(), o->count()).c_str());
            return 0;
        }
        for (const std::string& value : o->results()) {
            // An option whose least number of values is 0, such as a flag, may rightly hold an
            // empty one.
            if (!value.empty() || o->get_expected_min() == 0)
                continue;
            std::string type = o->get_type_name();
            std::string wanted = positional || type == "FILE" ? "a file name" : "a value (" + type + ")";
            fprintf(stderr, "%s: %s needs %s, not an empty one\n", program, o->get_name().c_str(), wanted.c_str());
            return 0;
        }
    }
    return 1;
}

// The option's name as typed: "--passes=4" is "--passes".
static std::string optionWord(const std::string& arg)
{
    // Without a '=' find gives npos, the largest size_t, so min falls back to the length and the
    // whole word is kept.
    return arg.substr(0, std::min(arg.find('='), arg.size()));
}

// Long and short spellings of one option give the same pointer, which lets the caller count
// repeats by comparing pointers. Null when no option has that name.
static const CLI::Option* knownOption(const CLI::App& app, const std::string& word)
{
    for (const CLI::Option* o : app.get_options()) {
        for (const std::string& l : o->get_lnames())
            if (word == "--" + l)
                return o;
        for (const std::string& s : o->get_snames())
            if (word == "-" + s)
                return o;
    }
    return nullptr;
}

// Levenshtein distance in a single row: after round i, row[j] is the cost of turning the first i
// characters of a into the first j of b. "--pases" to "--passes" gives 1.
static size_t editDistance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t above = row[j];
            // Here row[j] is still the previous round's value, row[j - 1] is already this round's,
            // and diagonal is the previous round's row[j - 1], saved before it was overwritten.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The long option a mistyped word most likely meant: the only one it begins, or the nearest within
// two edits (the first declared among equals); "" when none is that close.
static std::string nearMiss(const CLI::App& app, const std::string& word)
{
    std::vector<std::string> names;
    for (const CLI::Option* o : app.get_options())
        for (const std::string& l : o->get_lnames())
            names.push_back("--" + l);
    std::vector<std::string> extended;
    // The length test keeps a bare "--" from counting as the beginning of every long name.
    for (const std::string& name : names)
        if (word.size() > 2 && name.compare(0, word.size(), word) == 0)
            extended.push_back(name);
    // An ambiguous beginning falls through to the distance: with --parts and --passes, "--pa" is 3
    // and 4 edits away, so neither is suggested.
    if (extended.size() == 1)
        return extended[0];
    std::string best;
    size_t bestDistance = 3;
    for (const std::string& name : names) {
        size_t d = editDistance(word, name);
        if (d < bestDistance) {
            bestDistance = d;
            best = name;
        }
    }
    return best;
}

std::string parseErrorInWords(const CLI::App& app, const CLI::ParseError& error, int argc, char** argv)
{
    // Counted on the command line as typed, before "--": CLI11 counts the values, not the times.
    std::vector<const CLI::Option*> seen;
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++) {
        const CLI::Option* o = argv[i][0] == '-' ? knownOption(app, optionWord(argv[i])) : nullptr;
        if (o != nullptr && o->get_expected_min() > 0)
            seen.push_back(o);
    }
    // "--passes 4 --passes 8" puts the same pointer in the list twice, so times is 2. This comes
    // before the error's type is looked at, so a repeat is told whatever CLI11 complained of.
    for (const CLI::Option* o : seen) {
        size_t times = std::count(seen.begin(), seen.end(), o);
        if (times > 1)
            return givenTimes(o->get_name(), times);
    }
    if (dynamic_cast<const CLI::ExtrasError*>(&error) == nullptr)
        return error.what();
    // A stray name keeps CLI11's words; the first unknown option is what was mistyped.
    for (const std::string& arg : app.remaining()) {
        if (arg.size() < 2 || arg[0] != '-')
            continue;
        std::string word = optionWord(arg);
        std::string meant = nearMiss(app, word);
        return "unknown option '" + word + "'" + (meant.empty() ? "" : "; did you mean '" + meant + "'?");
    }
    return error.what();
}

int nameFitsFormat(const char* program, const char* option, const std::string& name, const char* format)
{
    static const struct {
        const char *format, *written, *extension;
    } formats[] = {{"PNG", "a PNG", ".png"}, {"OpenEXR", "an OpenEXR file", ".exr"}};
    // Any format other than "PNG" is taken as OpenEXR.
    int f = strcmp(format, formats[0].format) == 0 ? 0 : 1;
    size_t base = name.rfind('/');
    base = base == std::string::npos ? 0 : base + 1;
    // This dot may belong to a folder: in "a.b/img" it is at 1 and base is 4, so the name counts
    // as having no extension.
    size_t dot = name.rfind('.');
    // A dot leading the last part names a hidden file, and one at the end leaves no extension.
    if (name == "-" || dot == std::string::npos || dot <= base || dot + 1 == name.size() ||
        strcasecmp(name.c_str() + dot, formats[f].extension) == 0)
        return 1;
    fprintf(stderr, "%s: %s %s: %s writes %s; give a name ending in %s\n", program, option, name.c_str(), option,
            formats[f].written, formats[f].extension);
    return 0;
}

int parseCommandLineInWords(CLI::App& app, int argc, char** argv, const char* program, const char* help,
                            int* status)
{
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also throws for --help and --version, with exit code 0; app.exit then prints their
        // text.
        if (e.get_exit_code() == 0) {
            *status = app.exit(e);
            return 0;
        }
        fprintf(stderr, "%s: %s\n%s\n", program, parseErrorInWords(app, e, argc, argv).c_str(), help);
        *status = exitBadInput;
        return 0;
    }
    // The reason is already printed by the check, so only the help line is added here.
    if (!givenValuesHold(app, program)) {
        fprintf(stderr, "%s\n", help);
        *status = exitBadInput;
        return 0;
    }
    return 1;
}
