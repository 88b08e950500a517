#include "velder/datasource/aqueue/processing_view.hpp"

namespace velder::datasource::aqueue {

namespace {

// No trusted view yet: keeping one from ReadDirectoryChangesW needs a read
// kept pending between sweeps and someone to complete it. Until then each
// sweep lists the directory, as on file systems that Linux does not watch.
class ListingView final : public ProcessingView {
 public:
  const std::set<std::string>* names(const std::string&, const omblen::FileStatus&)
      REQUIRES(FS_LOCK) override {
    return nullptr;
  }
  int watch(const std::string&) REQUIRES(FS_LOCK) override { return -1; }
  void listed(int, const std::string&, const omblen::FileStatus&, const std::vector<std::string>&)
      REQUIRES(FS_LOCK) override {}
};

}  // namespace

ProcessingView& ProcessingView::instance() {
  static ListingView v;
  return v;
}

}  // namespace velder::datasource::aqueue
