// velto-recorder: the status-bar agent. Everything happens in run().
#include "lib.h"

namespace framewell::page {
const platform::shell::EmbeddedAssetTable& embedded_page();
}

int main() {
  framewell::run::run(framewell::page::embedded_page());
}
