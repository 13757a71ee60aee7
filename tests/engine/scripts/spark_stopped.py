import os

from pyspark.sql import SparkSession
from pyspark.sql import functions as F

spark = (SparkSession.builder.master("local[1]").appName("scanned-script")
         .config("spark.ui.enabled", "false").config("spark.sql.shuffle.partitions", "2")
         .config("spark.sql.ansi.enabled", os.environ.get("SCANNED_SPARK_ANSI", "true")).getOrCreate())
people = spark.createDataFrame([(1, 34.0, "a"), (2, 51.0, "b"), (3, 27.0, "a"), (4, 45.0, "b")],
                               ["id", "age", "group"])
adults = people.filter(F.col("age") > 30)
local_adults = adults.toPandas()
spark.stop()
