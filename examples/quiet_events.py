"""QuietEvents: an event handler that ignores every event. The stream and probe examples
subclass it and define only the events they act on."""
import pyorvoiot as orvo


class QuietEvents(orvo.IOrvoApiEvent):
    def dinAccepted(self, din):
        pass

    def ddoReceived(self, size, typeset, origin):
        pass

    def frisbeeReceived(self, din):
        pass

    def nodeStateReceived(self, din):
        pass

    def atsSyncCompleted(self, din):
        pass

    def frisbeeDperfCompleted(self, din, packets, block_size):
        pass

    def networkDiscovered(self, din, sid, link):
        pass

    def nodeConnectedToNetwork(self, sid, din):
        pass

    def streamInfoReceived(self, din, kind, value):
        pass
