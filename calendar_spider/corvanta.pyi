# Types of the corvanta extension module, for type checkers and editors.
from typing import Any, Dict, Iterable, List, Mapping, Optional, Tuple, TypedDict, Union

# https://<CORVANTA_API_HOST>/apiv1/finance/macrodatas
URL: str

class _MySQLArgs(TypedDict):
    host: str
    user: str
    passwd: str
    db: str
    charset: str

class _MySQLArgsWithPort(_MySQLArgs, total=False):
    # Only when CORVANTA_MYSQL_HOST gives the first host a port.
    port: int

# The keyword arguments of MySQLdb.connect: the first host, its port when
# given, user, passwd, db, charset.
WRITE_MYSQL_ARGS: _MySQLArgsWithPort
# The (host, port) entries of CORVANTA_MYSQL_HOST; port None when not given.
MYSQL_HOSTS: List[Tuple[str, Optional[int]]]

class ReplyError(Exception):
    # Set on the instance raised by CalendarSpider.collect.
    status: int
    reason: Optional[str]
    retry_after: Optional[str]

class StoreResult:
    items: int
    stored: int
    duplicates: int
    refused: int
    stored_ids: List[Any]
    duplicate_ids: List[Any]
    # (id, "ClassName: message")
    refusals: List[Tuple[Any, str]]
    in_doubt: List[Any]
    in_flight: List[Any]
    statements: int
    # Items sent one statement each because the table could not be read
    # (no table, no SELECT right, no database, a packet too small), and why.
    one_by_one: int
    one_by_one_reason: Optional[str]
    thread_id: Optional[int]
    def __init__(self) -> None: ...

class CalendarSpider:
    # {"user-agent": <browser text>}, sent with every fetch.
    header: Dict[str, str]
    # The MySQLdb connection opened by __init__ (the client has no types).
    con: Any
    # What the latest store() or collect() did; set when the call starts.
    last_store: StoreResult
    # The index in MYSQL_HOSTS of the host connected to.
    host_index: int
    def __init__(self, *, host_index: int = 0) -> None: ...
    def get_wall_calendar(
        self, start: int = 1530374400, end: int = 1533052799
    ) -> Optional[bytes]: ...
    @staticmethod
    def create_time(month: int, year: int = 2018) -> Tuple[int, int]: ...
    def parse_calendar(self, content: Union[str, bytes, bytearray]) -> None: ...
    def parse_items(self, items: Iterable[Mapping[str, Any]]) -> None: ...
    def store(self, items: Iterable[Mapping[str, Any]], quiet: bool = False) -> StoreResult: ...
    # The month's items (envelope["data"]["items"]), fetched on the kept
    # connection and checked; store() takes them. Safe on one thread while
    # store() runs on another for the same spider.
    def fetch(self, month: int, year: int, quiet: bool = False) -> List[Dict[str, Any]]: ...
    def collect(self, month: int, year: int, quiet: bool = False) -> StoreResult: ...
    # Those of ids the table holds, in the order given, read on a new
    # connection to the spider's host after its old session is ended.
    def stored_of(self, ids: Iterable[Any]) -> List[Any]: ...
    def run(self, month: int = 8, year: int = 2018) -> None: ...
    def close(self) -> None: ...
