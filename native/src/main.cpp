// velto-recorder: the status-bar agent. Everything happens in run().
#include <string>
#include <vector>

#include "lib.h"

namespace framewell::page {
const platform::shell::EmbeddedAssetTable& embedded_page();
}

int main(int argc, char** argv) {
  framewell::run::run(framewell::page::embedded_page(), framewell::workspace::build_settings(),
                      std::vector<std::string>(argv, argv + argc));
}
