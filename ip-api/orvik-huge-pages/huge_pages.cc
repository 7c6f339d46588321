// Hugepage sizes, mapped pages and suffixed sizes.
#include "ip-api/orvik-huge-pages/huge_pages.h"

#include <cctype>
#include <stdexcept>

const std::filesystem::path SYS_HUGEPAGE_DIR = "/sys/kernel/mm/hugepages";
const std::regex HUGEPAGE_RE("hugepages-([0-9]+[kKmMgG])[bB]", std::regex::ECMAScript);

std::uint64_t parse_suffixed_size(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  std::uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  if (i == text.size()) return value;
  if (text[i] == ' ') {
    if (i + 1 == text.size()) return value;
    ++i;
  }
  switch (text[i]) {
    case 'k':
    case 'K':
      return value << 10;
    case 'm':
    case 'M':
      return value << 20;
    case 'g':
    case 'G':
      return value << 30;
    default:
      return value;
  }
}

HugePageBackend SystemHugePageBackend() {
  static const KernelHugePageProvider provider;
  static const SysVPhysAddrResolver resolver;
  return HugePageBackend{&provider, &resolver};
}

HugePage::HugePage(void* virt, std::uint64_t phys, std::uint64_t size,
                   const HugePageProvider* provider)
    : virt(virt), phys(phys), size(size), provider(provider) {}

HugePage::~HugePage() { provider->Unmap(virt, size); }

HugePageInfo::HugePageInfo(const std::filesystem::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  std::smatch match;
  if (!std::regex_match(name, match, HUGEPAGE_RE)) {
    throw std::runtime_error("Unable to parse hugepage: " + name);
  }
  size = parse_suffixed_size(match[1].str());
}

std::vector<HugePageInfo> HugePageInfo::load() { return load(*SystemHugePageBackend().provider); }

std::vector<HugePageInfo> HugePageInfo::load(const HugePageProvider& provider) {
  std::vector<HugePageInfo> infos;
  for (const auto& entry : std::filesystem::directory_iterator(provider.SysfsDir())) {
    infos.emplace_back(entry);
  }
  return infos;
}

std::shared_ptr<HugePage> HugePageInfo::allocate() const {
  return allocate(SystemHugePageBackend());
}

std::shared_ptr<HugePage> HugePageInfo::allocate(const HugePageBackend& backend) const {
  void* virt = backend.provider->Map(size);
  try {
    const std::uint64_t phys = backend.resolver->Resolve(virt);
    return std::make_shared<HugePage>(virt, phys, size, backend.provider);
  } catch (...) {
    backend.provider->Unmap(virt, size);
    throw;
  }
}
