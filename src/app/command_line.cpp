#include "app/command_line.h"

#include <stdio.h>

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
