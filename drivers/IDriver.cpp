#include "drivers/IDriver.h"

#include <vector>

// A driver without a queue of its own writes the frame at once, in one piece.
bool IDriver::queue_frame(int sub, const OutgoingPiece* pieces, int count, std::unique_ptr<OutgoingFrame>& keeper) {
    std::vector<unsigned char> frame;
    for (int i = 0; i < count; ++i) {
        frame.insert(frame.end(), pieces[i].data, pieces[i].data + pieces[i].size);
    }
    int length = static_cast<int>(frame.size());
    if (write(sub, frame.data(), length) != length) {
        return false;
    }
    keeper.reset();
    return true;
}
