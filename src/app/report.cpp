#include "app/app.h"

void printReport() {}
