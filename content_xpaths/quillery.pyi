# Types of the quillery extension module, for type checkers and editors.
from typing import Any, Dict, Hashable, List, Mapping, Optional, Union

# One source's article-body XPath: an expression or a list of them.
_Entry = Union[str, List[str]]

# Source id (a positive int) -> its entry, without the final text-node step.
XPATH_DIC: Dict[int, _Entry]

class XpathBox(Dict[Any, Any]):
    # The table that subscription reads.
    xpath_dic: Mapping[Any, _Entry]
    def __init__(self, xpath_dic: Mapping[Any, _Entry] = ...) -> None: ...
    # The entry completed with the text-node step; None for an unknown id.
    def __getitem__(self, item: Hashable) -> Optional[_Entry]: ...
