"""QuietEvents: an event handler that ignores every event. The stream and probe examples
subclass it and define only the events they act on."""
import pyorvoiot as orvo


class QuietEvents(orvo.IOrvoApiEvent):
    def dinAccepted(self, din: int) -> None:
        pass

    def ddoReceived(self, size: int, typeset: int, origin: int) -> None:
        pass

    def frisbeeReceived(self, din: int) -> None:
        pass

    def nodeStateReceived(self, din: int) -> None:
        pass

    def atsSyncCompleted(self, din: int) -> None:
        pass

    def frisbeeDperfCompleted(self, din: int, packets: int, block_size: int) -> None:
        pass

    def networkDiscovered(self, din: int, sid: int, link: orvo.link_t) -> None:
        pass

    def nodeConnectedToNetwork(self, sid: int, din: int) -> None:
        pass

    def streamInfoReceived(self, din: int, kind: orvo.stream_type, value: int) -> None:
        pass
