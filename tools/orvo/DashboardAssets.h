// The dashboard's page, script and style sheet, embedded in the tool when it is built (from
// tools/orvo/dashboard/), so the page needs nothing from elsewhere.
#pragma once

#include <string>
#include <vector>

namespace orvo {
namespace cli {

struct DashboardAsset {
    std::string path;  // as requested, "/index.html" for the page
    std::string type;  // its media type
    std::string content;
};

const std::vector<DashboardAsset>& dashboardAssets();

}  // namespace cli
}  // namespace orvo
