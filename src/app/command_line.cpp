#include "app/command_line.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

int givenValuesHold(const CLI::App& app, const char* program)
{
    for (const CLI::Option* o : app.get_options()) {
        // Positional arguments are lists of names; only an empty one among them is refused.
        bool positional = o->get_lnames().empty() && o->get_snames().empty();
        if (!positional && o->count() > 1) {
            fprintf(stderr, "%s: %s is given %zu times: give it once\n", program, o->get_name().c_str(), o->count());
            return 0;
        }
        for (const std::string& value : o->results()) {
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

int nameFitsFormat(const char* program, const char* option, const std::string& name, const char* format)
{
    static const struct {
        const char *format, *written, *extension;
    } formats[] = {{"PNG", "a PNG", ".png"}, {"OpenEXR", "an OpenEXR file", ".exr"}};
    int f = strcmp(format, formats[0].format) == 0 ? 0 : 1;
    size_t base = name.rfind('/');
    base = base == std::string::npos ? 0 : base + 1;
    size_t dot = name.rfind('.');
    // A dot leading the last part names a hidden file, and one at the end leaves no extension.
    if (name == "-" || dot == std::string::npos || dot <= base || dot + 1 == name.size() ||
        strcasecmp(name.c_str() + dot, formats[f].extension) == 0)
        return 1;
    fprintf(stderr, "%s: %s %s: %s writes %s; give a name ending in %s\n", program, option, name.c_str(), option,
            formats[f].written, formats[f].extension);
    return 0;
}
