#include "app/main_flow.h"

// Corvane takes no command-line options and no environment variables of its own.
int main() { return corvane::runCorvane(); }
