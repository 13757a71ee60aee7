from typing import Optional

from pyspark.ml.feature import VectorAssembler
from pyspark.ml.linalg import DenseVector, VectorUDT
from pyspark.sql import DataFrame as SparkDataFrame
from pyspark.sql.functions import col
from pyspark.sql.types import ArrayType, BooleanType, NumericType

from ovix_vantrel.core.datasets.abstract_embeddings_dataset import (
    EmbeddingsDatasetBackend,
    EmbeddingsDatasetCore,
    refuse_unusable_vector_columns,
)
from ovix_vantrel.spark.datasets.conditions import column
from ovix_vantrel.spark.datasets.utils import hash_df


def _unusable_kinds(embeddings: SparkDataFrame, item_col: str) -> dict:
    """What each column holds that is neither a number nor an ML vector (which the assembler spreads)."""
    kinds = {}
    for field in embeddings.schema.fields:
        if field.name == item_col or isinstance(field.dataType, (NumericType, BooleanType, VectorUDT)):
            continue
        kinds[field.name] = "arrays" if isinstance(field.dataType, ArrayType) else field.dataType.simpleString()
    return kinds


class SparkEmbeddingsDataset(EmbeddingsDatasetCore[SparkDataFrame, DenseVector]):
    """Spark implementation of AbstractEmbeddingsDataset class."""

    def __init__(self, embeddings: SparkDataFrame, name: Optional[str] = None, item_col: str = "item_id"):
        super().__init__(name, item_col)
        if not isinstance(embeddings, SparkDataFrame):
            raise ValueError(f"embeddings: must be a Spark DataFrame with the item column {item_col!r} and one column "
                             f"per component of the vectors, not a {type(embeddings).__name__}")
        refuse_unusable_vector_columns(item_col, embeddings.columns, _unusable_kinds(embeddings, item_col))
        input_cols = [name for name in embeddings.columns if name != item_col]
        # A missing component is kept as NaN: the drift measures read the values present.
        assembler = VectorAssembler(inputCols=input_cols, outputCol="embedding", handleInvalid="keep")
        self.data = assembler.transform(embeddings).select(column(self._item_id), col("embedding"))

    @property
    def backend(self) -> EmbeddingsDatasetBackend:
        return EmbeddingsDatasetBackend.SPARK

    @property
    def checksum(self) -> str:
        return str(hash_df(self.data))

    @property
    def items(self) -> SparkDataFrame:
        return self.data.select(column(self.item_identifier))

    @property
    def number_of_items(self) -> int:
        return self.data.select(column(self.item_identifier)).count()

    def embedding_values_for(self, item_id: int) -> DenseVector:
        row = self.data.filter(column(self._item_id) == item_id).select("embedding").first()
        if row is None:
            raise ValueError(f'No item with id "{item_id}" in the dataset.')
        return row[0]
