// The nordaio tool's program entry (the tool itself is ToolMain).
#include "tools/tool.h"

int main(int argc, char **argv) { return nordaio_tool::ToolMain(argc, argv); }
